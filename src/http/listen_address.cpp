/*
 * Turns a "host:port" text into endpoints and opens a listening socket on one of them.
 * ResolveListenAddress splits the text, finds the port number, then the IP address, and stores the
 * result in a ListenTarget; OpenAcceptor takes that target and goes through open, options, bind
 * and listen in this order. Errors are returned as values whose text names the failed step.
 * Looking up a host name blocks the calling thread.
 */
#include "http/listen_address.hpp"

#include <netdb.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "sys/system_error.hpp"

namespace http::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// Both views point into the address text given to SplitHostPort, which must outlive them.
struct SplitAddress {
  std::string_view host;
  std::string_view port;
};

sys::Error AddressError(std::string_view address, std::string_view why) {
  return sys::Error{"listen tcp: address " + std::string(address) + ": " + std::string(why)};
}

sys::Result<SplitAddress> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon divides host from port. Finding one also proves the text is not empty, so
  // reading its first character below is fine.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddressError(hostport, kMissingPort);

  SplitAddress split;
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (hostport[0] == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return AddressError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddressError(hostport, kMissingPort);
    // In "[::1]:80" the bracket ends at 4 and the last colon is at 5. "[::1]:80:90" has its last
    // colon at 8 and reports too many colons; "[::1]x:80" reports a missing port.
    if (end + 1 != colon) {
      return AddressError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    split.host = hostport.substr(1, end - 1);
    // The bracket pair already accepted is left out of the two searches below, so they find only
    // stray ones, as in "[[::1]:80".
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    split.host = hostport.substr(0, colon);
    // An IPv6 host needs brackets: "::1:80" would leave "::1" here and is refused.
    if (split.host.find(':') != std::string_view::npos) {
      return AddressError(hostport, kTooManyColons);
    }
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) {
    return AddressError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) {
    return AddressError(hostport, "unexpected ']' in address");
  }
  split.port = hostport.substr(colon + 1);
  return split;
}

// Service names known without a services database.
std::optional<int> WellKnownPort(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 14> kPorts = {{
      {"ftp", 21},
      {"ftps", 990},
      {"gopher", 70},
      {"http", 80},
      {"https", 443},
      {"imap2", 143},
      {"imap3", 220},
      {"imaps", 993},
      {"pop3", 110},
      {"pop3s", 995},
      {"smtp", 25},
      {"submissions", 465},
      {"ssh", 22},
      {"telnet", 23},
  }};
  for (const auto& [service, port] : kPorts) {
    if (service == name) return port;
  }
  return std::nullopt;
}

sys::Result<int> LookupPort(std::string_view port) {
  // An empty port is port 0: the system picks one.
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  // A sign is accepted if the result is still a port: "+80" gives 80 and "-0" gives 0, but "-1" is
  // invalid. A lone sign has no digits and is looked up as a service name.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `ec` catches numbers too long for 64 bits, which leave `value` at 0 and would otherwise pass
    // as port 0.
    if (ec != std::errc() || value > 65535 || (negative && value != 0)) {
      return sys::Error{"listen tcp: address " + std::string(port) + ": invalid port"};
    }
    return static_cast<int>(value);
  }

  std::string lower(port);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buffer{};
  // The system's services database has precedence; a failed lookup of any kind falls through to
  // the built-in table.
  if (getservbyname_r(lower.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    // s_port is in network byte order, so port 80 would read as 20480 on a little-endian machine
    // without ntohs.
    return static_cast<int>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  if (auto known = WellKnownPort(lower)) return *known;
  return sys::Error{"listen tcp: lookup tcp/" + std::string(port) + ": unknown port"};
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  // Brackets keep the colons of an IPv6 address apart from the port: "::1" and 80 give "[::1]:80",
  // an empty host gives ":80".
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace

std::string SystemMessage(const boost::system::error_code& ec) {
  return sys::LowerFirstLetter(ec.message());
}

sys::Result<ListenTarget> ResolveListenAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  if (auto* error = std::get_if<sys::Error>(&split)) return std::move(*error);
  const auto [host, portText] = std::get<SplitAddress>(split);

  auto port = LookupPort(portText);
  if (auto* error = std::get_if<sys::Error>(&port)) return std::move(*error);
  const auto portNumber = static_cast<std::uint16_t>(std::get<int>(port));

  ListenTarget target;
  std::optional<asio::ip::address> ip;
  if (!host.empty()) {
    boost::system::error_code ec;
    // A literal address is tried first, so that it needs no name lookup.
    auto literal = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      ip = literal;
    } else {
      asio::io_context context;
      Tcp::resolver resolver(context);
      auto results = resolver.resolve(std::string(host), "", ec);
      if (ec || results.empty()) {
        const bool notFound = ec == asio::error::host_not_found ||
                              ec == asio::error::host_not_found_try_again || results.empty();
        return sys::Error{"listen tcp: lookup " + std::string(host) + ": " +
                          (notFound ? std::string("no such host") : SystemMessage(ec))};
      }
      // A name resolving to both families listens on its first IPv4 address.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          ip = entry.endpoint().address();
          break;
        }
      }
      // No IPv4 address among the results: take the first one of the other family.
      if (!ip) ip = results.begin()->endpoint().address();
    }
  }

  // The text shows the resolved address, not the name that was given; OpenAcceptor puts it in its
  // messages.
  target.text = JoinHostPort(ip ? ip->to_string() : "", portNumber);
  if (!ip || ip->is_unspecified()) {
    // All interfaces: one IPv6 socket that also takes IPv4, or plain IPv4
    // where the host has no IPv6.
    target.dualStack = true;
    // Order matters: OpenAcceptor goes on to the IPv4 endpoint only when the IPv6 one cannot be
    // opened.
    target.endpoints = {Tcp::endpoint(Tcp::v6(), portNumber), Tcp::endpoint(Tcp::v4(), portNumber)};
  } else {
    target.endpoints = {Tcp::endpoint(*ip, portNumber)};
  }
  return target;
}

sys::MaybeError OpenAcceptor(Tcp::acceptor& acceptor, const ListenTarget& target) {
  auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
    return sys::Error{"listen tcp " + target.text + ": " + std::string(step) + ": " +
                      SystemMessage(ec)};
  };
  boost::system::error_code ec;
  std::size_t index = 0;
  // Leaves `index` at the endpoint whose socket was opened, which is the one bound below. The list
  // must not be empty; ResolveListenAddress puts in one or two.
  for (; index < target.endpoints.size(); ++index) {
    acceptor.open(target.endpoints[index].protocol(), ec);
    if (!ec) break;
    // Only a missing address family is a reason to try the next endpoint.
    if (ec != asio::error::address_family_not_supported || index + 1 == target.endpoints.size()) {
      return failure("socket", ec);
    }
  }
  const auto& endpoint = target.endpoints[index];
  if (endpoint.protocol() == Tcp::v6()) {
    // Set explicitly both ways, so that the result does not depend on the system default, and
    // before bind, since it decides which addresses the socket claims.
    acceptor.set_option(asio::ip::v6_only(!target.dualStack), ec);
    if (ec) return failure("setsockopt", ec);
  }
  // Must precede bind to have effect; it lets a restarted server take its port again while old
  // connections are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    // This form of close does not touch `ec`, so the message still reports the bind error.
    acceptor.close();
    return failure("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return failure("listen", ec);
  }
  return std::nullopt;
}

}  // namespace http::detail
