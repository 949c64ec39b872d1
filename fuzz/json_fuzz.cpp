// Feeds arbitrary bytes to the reply decoder, bound to the collector's own
// reply records: an envelope with one nested object, one with a list of
// records holding every scalar kind, and one whose list elements nest an
// object. Beyond not crashing it checks that every decoded text is valid UTF-8
// and that the syntax-error wording agrees with the parser on which bodies are
// well-formed.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/broker.hpp"
#include "collector/cluster.hpp"
#include "collector/resource.hpp"
#include "json/json.hpp"
#include "json/syntax_error.hpp"
#include "json/text_repair.hpp"
#include "text/utf8.hpp"

namespace {

void RequireUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = text::DecodeUtf8(s.substr(i), cp);
    if (n == 0) std::abort();
    i += n;
  }
}

// Whether the parser accepts the body (after the same surrogate rewrite the
// decoder makes), with the decoder's options.
bool ParserAccepts(std::string_view body) {
  const auto rewritten = json::detail::RewriteLoneSurrogates(body);
  boost::json::parse_options options;
  options.max_depth = json::detail::kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::parse(rewritten ? std::string_view(*rewritten) : body, ec, {}, options);
  if (ec == boost::json::error::exponent_overflow) return !json::detail::DescribeSyntaxError(body);
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  collector::Cluster cluster;
  if (!json::Decode(body, cluster)) RequireUtf8(cluster.Msg);

  collector::BrokerLookup brokers;
  if (!json::Decode(body, brokers)) {
    RequireUtf8(brokers.Msg);
    for (const collector::DataLookupB& broker : brokers.Data) {
      for (const std::string* text :
           {&broker.Ipv4, &broker.Ipv6, &broker.BrokerName, &broker.ResultMsg}) {
        RequireUtf8(*text);
      }
    }
  }

  collector::ResourceMonitor nodes;
  if (!json::Decode(body, nodes)) {
    RequireUtf8(nodes.Msg);
    for (const collector::DataResourceMonitor& node : nodes.Data) RequireUtf8(node.NodeName);
  }

  if (ParserAccepts(body) == json::detail::DescribeSyntaxError(body).has_value()) std::abort();
  return 0;
}
