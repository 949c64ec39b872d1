/*
 * Turns the command line into one validated Options, then answers what a single cluster gets from
 * it. ParseOptions walks the arguments once, storing values through the small parsers, and returns
 * at the first bad argument. Checks that depend on several options wait until the loop has ended,
 * so the order of options does not affect them. ClusterListen, ClusterTokenOf and ClusterFaultsOf
 * later combine shared and per-cluster settings; they check nothing themselves and rely on the
 * limits enforced during parsing.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

namespace sim {
namespace {

// The whole text has to be the number: from_chars skips no whitespace and takes no leading plus,
// and the ptr check refuses trailing characters, so " 8" and "8x" both fail. A number too large
// for T sets ec and fails instead of wrapping. A minus sign is accepted only when T is signed.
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

// I:REST, with I a cluster number from 1 to kMaxClusters.
Result<std::pair<unsigned, std::string_view>> SplitClusterNumber(std::string_view name,
                                                                 std::string_view value,
                                                                 std::string_view form) {
  // The first colon ends the number and later ones stay in the rest: "2:PATH=delay:50" gives 2 and
  // "PATH=delay:50". The rest is a view into value, so callers copy what they keep.
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return sys::Error{fmt::format("{} wants {}, not {:?}", name, form, value)};
  }
  Result<unsigned> number = ParseNumber<unsigned>(name, value.substr(0, colon));
  // The failed parse is tested first because dereferencing a Result that holds an error throws.
  // The limit here is the fixed maximum, since --clusters may still follow on the command line;
  // ParseOptions compares with the chosen count at its end.
  if (!number || *number == 0 || *number > kMaxClusters) {
    return sys::Error{fmt::format("{} wants {} with I a cluster from 1 to {}, not {:?}", name, form,
                                  kMaxClusters, value)};
  }
  return std::pair{*number, value.substr(colon + 1)};
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // In "[::1]:9443" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6. Asking for the character after a bracket that ends the text is valid and yields an
    // empty view, which fails the comparison.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return sys::Error{fmt::format("address {:?} is not [HOST]:PORT", text)};
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:9443" into host "::1", and the colon left in the host
    // then triggers the request for brackets. Without that check an unbracketed IPv6 address would
    // be split at a guess.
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
  // Parsed as unsigned and then limited to 65535, so the cast below loses nothing. Port 0 is
  // accepted.
  Result<unsigned> number = ParseNumber<unsigned>("the port", port);
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) {
    return sys::Error{fmt::format("address {:?} has no valid port", text)};
  }
  return Endpoint{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  // ParseEndpoint stores hosts without their brackets, so they are put back here whenever the host
  // contains a colon; the result can then be parsed again.
  if (endpoint.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  }
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

// Repeating a single-valued option overwrites the earlier value, while --fault, --cluster-fault
// and --cluster-token accumulate.
Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so "--fault=PATH=status:503" keeps "PATH=status:503" as its
    // value. The value is cut out before name is shortened, because both come from the same view.
    // hasValue records that an '=' was there, so "--token=" supplies an empty value and does not
    // consume the next argument.
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != name.npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help only sets a flag. The other arguments are still parsed, and an error among them is
    // returned in place of the options.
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
    // The next argument is taken whatever it looks like, even when it begins with "--", and
    // advancing i keeps it from being read as an option itself. The flags that take no value are
    // handled before this point so that they do not swallow their neighbour.
    if (!hasValue) {
      if (i + 1 == args.size()) return sys::Error{fmt::format("{} needs a value", name)};
      value = args[++i];
    }

    // The field stays untouched when parsing fails. Negative numbers parse here; the counts are
    // passed to ValidateShape together after the loop.
    auto count = [&](std::int64_t& field) -> Result<bool> {
      Result<std::int64_t> n = ParseNumber<std::int64_t>(name, value);
      if (!n) return n.Error();
      field = *n;
      return true;
    };
    Result<bool> done = true;
    if (name == "--listen" || name == "--admin-listen") {
      Result<Endpoint> endpoint = ParseEndpoint(value);
      if (!endpoint) return sys::Error{fmt::format("{}: {}", name, endpoint.Error().text)};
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
      if (!variant) return variant.Error();
      options.shape.variant = *variant;
    } else if (name == "--threads") {
      Result<unsigned> threads = ParseNumber<unsigned>(name, value);
      // In Options, 0 means that the count is chosen from the machine, so that choice is made by
      // leaving the option out, not by passing 0.
      if (!threads || *threads == 0 || *threads > 256) {
        return sys::Error{"--threads wants a number from 1 to 256"};
      }
      options.threads = *threads;
    } else if (name == "--fault") {
      Result<FaultRule> fault = ParseFaultRule(value);
      if (!fault) return sys::Error{fmt::format("--fault: {}", fault.Error().text)};
      options.faults.push_back(std::move(*fault));
    } else if (name == "--clusters") {
      Result<unsigned> clusters = ParseNumber<unsigned>(name, value);
      if (!clusters || *clusters == 0 || *clusters > kMaxClusters) {
        return sys::Error{fmt::format("--clusters wants a number from 1 to {}", kMaxClusters)};
      }
      options.clusters = *clusters;
    } else if (name == "--cluster-fault") {
      auto split = SplitClusterNumber(name, value, "I:PATH=KIND[:ARG]");
      if (!split) return split.Error();
      Result<FaultRule> fault = ParseFaultRule(split->second);
      if (!fault) return sys::Error{fmt::format("--cluster-fault: {}", fault.Error().text)};
      options.clusterFaults.push_back({split->first, std::move(*fault)});
    } else if (name == "--cluster-token") {
      auto split = SplitClusterNumber(name, value, "I:TOKEN");
      if (!split) return split.Error();
      options.clusterTokens.push_back({split->first, std::string(split->second)});
    } else {
      return sys::Error{fmt::format("unknown option {:?}", name)};
    }
    if (!done) return done.Error();
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return sys::Error{"--cert and --key go together"};
  }
  // Only the error is used: options.shape keeps the values as parsed.
  Result<ClusterShape> shape = ValidateShape(options.shape);
  if (!shape) return shape.Error();
  auto beyond = [&](std::string_view option, unsigned cluster) {
    return sys::Error{fmt::format("{} names cluster {}, but only {} {} served (--clusters)", option,
                                  cluster, options.clusters, options.clusters == 1 ? "is" : "are")};
  };
  // With --clusters 2, a rule for cluster 3 would match no served cluster, so it is reported
  // instead of being silently ignored.
  for (const ClusterFault& f : options.clusterFaults) {
    if (f.cluster > options.clusters) return beyond("--cluster-fault", f.cluster);
  }
  for (const ClusterToken& t : options.clusterTokens) {
    if (t.cluster > options.clusters) return beyond("--cluster-token", t.cluster);
  }
  // The sum is computed in a type wider than 16 bits, so it cannot wrap before the comparison.
  // Port 65530 with 6 clusters ends at exactly 65535 and passes; 7 clusters would need 65536. Port
  // 0 is exempt because no consecutive ports are derived from it.
  if (options.listen.port != 0 &&
      options.listen.port + (options.clusters - 1) > std::numeric_limits<std::uint16_t>::max()) {
    return sys::Error{fmt::format("--listen port {} leaves no room for {} consecutive ports",
                                  options.listen.port, options.clusters)};
  }
  return options;
}

// With --listen on port 9443, cluster 1 gets 9443 and cluster 3 gets 9445. The cast is lossless
// for clusters 1 to options.clusters, the range ParseOptions has checked.
Endpoint ClusterListen(const Options& options, unsigned cluster) {
  Endpoint endpoint = options.listen;
  if (endpoint.port != 0) endpoint.port = static_cast<std::uint16_t>(endpoint.port + cluster - 1);
  return endpoint;
}

// The loop has no early exit, so a later entry for the same cluster replaces an earlier one.
// Matching on the number, not on a non-empty token, lets an empty cluster token cancel the shared
// one.
std::string ClusterTokenOf(const Options& options, unsigned cluster) {
  std::string token = options.token;
  for (const ClusterToken& t : options.clusterTokens) {
    if (t.cluster == cluster) token = t.token;
  }
  return token;
}

// The order is kept because the rules are applied one after another. They are copied, so options
// stays intact for the next cluster.
std::vector<FaultRule> ClusterFaultsOf(const Options& options, unsigned cluster) {
  std::vector<FaultRule> rules;
  if (cluster == 1) rules = options.faults;
  for (const ClusterFault& f : options.clusterFaults) {
    if (f.cluster == cluster) rules.push_back(f.rule);
  }
  return rules;
}

// Defaults and limits are typed out by hand, such as port 9443 and the maximum of 64 clusters, so
// a change to the initialisers in Options or to kMaxClusters has to be repeated in this text.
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
                            (of every cluster without a --cluster-token)
  --fault PATH=KIND[:ARG]   misbehave on one operation path; repeatable. KIND is
                            msg:TEXT, status:CODE, body:FILE, delay:MS, hang, close,
                            gzip, redirect301, redirect307, duplicate, amplify:N (a
                            gzip reply of N empty list records) or none
  --admin-listen HOST:PORT  plain-HTTP admin address (default 127.0.0.1:0)
  --threads N               server threads (default: up to 8, one per core)

Several clusters:
  --clusters N              serve N clusters (default 1, at most 64), each with
                            its own data, faults, request log and API address:
                            cluster 1 on --listen, cluster I on the port
                            --listen's + I - 1, or a free port of its own when
                            --listen has port 0. All share one certificate.
                            Cluster I uses model variant --variant + I - 1, and
                            for I > 1 its broker, queue and node names start
                            with "cI-" and its clusterName is quarvel-sim-I.
                            Prints "cluster I listening on HOST:PORT" for each,
                            after the "listening on" line and before "admin on".
  --cluster-fault I:PATH=KIND[:ARG]
                            a --fault for cluster I only; repeatable, applied
                            after the --fault rules (which are cluster 1's)
  --cluster-token I:T       cluster I requires "Authorization: Bearer T" instead
                            of the --token one; an empty T requires none

Admin endpoint: POST /faults (body PATH=KIND[:ARG]), GET /faults, DELETE /faults,
GET /requests, DELETE /requests. These address cluster 1; append ?cluster=I to
address cluster I, e.g. POST /faults?cluster=2 or GET /requests?cluster=2.
)";
}

}  // namespace sim
