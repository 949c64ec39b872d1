#include "options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace sim {
namespace {

template <typename T>
Result<T> ParseNumber(std::string_view name, std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return sys::Error{fmt::format("{} wants a number, not {:?}", name, text)};
  }
  return value;
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return sys::Error{fmt::format("address {:?} is not [HOST]:PORT", text)};
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return sys::Error{fmt::format("address {:?} is not HOST:PORT", text)};
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return sys::Error{fmt::format("IPv6 address {:?} needs brackets: [HOST]:PORT", text)};
    }
  }
  if (host.empty()) return sys::Error{fmt::format("address {:?} has no host", text)};
  Result<unsigned> number = ParseNumber<unsigned>("the port", port);
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) {
    return sys::Error{fmt::format("address {:?} has no valid port", text)};
  }
  return Endpoint{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  if (endpoint.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  }
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != name.npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--static") {
      if (hasValue) return sys::Error{"--static takes no value"};
      options.isStatic = true;
      continue;
    }
    if (name == "--session-tickets") {
      if (hasValue) return sys::Error{"--session-tickets takes no value"};
      options.sessionTickets = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return sys::Error{fmt::format("{} needs a value", name)};
      value = args[++i];
    }

    auto count = [&](std::int64_t& field) -> Result<bool> {
      Result<std::int64_t> n = ParseNumber<std::int64_t>(name, value);
      if (!n) return n.error();
      field = *n;
      return true;
    };
    Result<bool> done = true;
    if (name == "--listen" || name == "--admin-listen") {
      Result<Endpoint> endpoint = ParseEndpoint(value);
      if (!endpoint) return sys::Error{fmt::format("{}: {}", name, endpoint.error().text)};
      (name == "--listen" ? options.listen : options.admin) = std::move(*endpoint);
    } else if (name == "--ca-file") {
      options.caFile = std::string(value);
    } else if (name == "--cert") {
      options.certFile = std::string(value);
    } else if (name == "--key") {
      options.keyFile = std::string(value);
    } else if (name == "--token") {
      options.token = std::string(value);
    } else if (name == "--brokers") {
      done = count(options.shape.brokers);
    } else if (name == "--queues") {
      done = count(options.shape.queues);
    } else if (name == "--links") {
      done = count(options.shape.links);
    } else if (name == "--nodes") {
      done = count(options.shape.nodes);
    } else if (name == "--variant") {
      Result<std::uint64_t> variant = ParseNumber<std::uint64_t>(name, value);
      if (!variant) return variant.error();
      options.shape.variant = *variant;
    } else if (name == "--threads") {
      Result<unsigned> threads = ParseNumber<unsigned>(name, value);
      if (!threads || *threads == 0 || *threads > 256) {
        return sys::Error{"--threads wants a number from 1 to 256"};
      }
      options.threads = *threads;
    } else if (name == "--fault") {
      Result<FaultRule> fault = ParseFaultRule(value);
      if (!fault) return sys::Error{fmt::format("--fault: {}", fault.error().text)};
      options.faults.push_back(std::move(*fault));
    } else {
      return sys::Error{fmt::format("unknown option {:?}", name)};
    }
    if (!done) return done.error();
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return sys::Error{"--cert and --key go together"};
  }
  Result<ClusterShape> shape = ValidateShape(options.shape);
  if (!shape) return shape.error();
  return options;
}

std::string Usage() {
  return R"(usage: quarvel-sim [options]

Serves the Quarvel management API over HTTPS from a simulated cluster.

  --listen HOST:PORT        API address (default 127.0.0.1:9443; port 0 picks one)
  --ca-file PATH            where the generated CA certificate is written
                            (default quarvel-sim-ca.pem); trust it with SSL_CERT_FILE
  --cert FILE --key FILE    serve this certificate and key instead of generated ones
  --brokers N               brokers (default 3)
  --queues Q                queues (default 20)
  --links L                 links between queues (default 30)
  --nodes K                 nodes reporting network flows (default 3)
  --variant N               which of the deterministic cluster models (default 1)
  --static                  keep every value fixed across requests
  --session-tickets         issue TLS session tickets so clients can resume
  --token T                 require the header "Authorization: Bearer T"
  --fault PATH=KIND[:ARG]   misbehave on one operation path; repeatable. KIND is
                            msg:TEXT, status:CODE, body:FILE, delay:MS, hang, close,
                            gzip, redirect301, redirect307, duplicate or none
  --admin-listen HOST:PORT  plain-HTTP admin address (default 127.0.0.1:0)
  --threads N               server threads (default: up to 8, one per core)

Admin endpoint: POST /faults (body PATH=KIND[:ARG]), GET /faults, DELETE /faults,
GET /requests, DELETE /requests.
)";
}

}  // namespace sim
