// Feeds arbitrary bytes to the reply decoder, bound to records shaped like the
// collector's (an envelope with one nested object, and one with a list of
// records holding every scalar kind). Beyond not crashing it checks that every
// decoded text is valid UTF-8 and that the syntax-error wording agrees with the
// parser on which bodies are well-formed.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/syntax_error.hpp"
#include "json/text_repair.hpp"
#include "text/utf8.hpp"

namespace {

struct Data {
  std::int64_t State = 0;
};
struct Cluster {
  std::int64_t Status = 0;
  std::string Msg;
  Data Data_;
};
struct Item {
  std::int64_t Condition = 0;
  std::string Name;
  float Id = 0;
  Data Nested;
};
struct Lookup {
  std::int64_t Status = 0;
  std::string Msg;
  std::vector<Item> Data_;
};

}  // namespace

template <>
struct json::Fields<Data> {
  static constexpr std::string_view name = "fuzz.Data";
  static constexpr auto list = std::tuple{json::Field("state", &Data::State)};
};
template <>
struct json::Fields<Cluster> {
  static constexpr std::string_view name = "fuzz.Cluster";
  static constexpr auto list =
      std::tuple{json::Field("status", &Cluster::Status), json::Field("msg", &Cluster::Msg),
                 json::Field("data", &Cluster::Data_)};
};
template <>
struct json::Fields<Item> {
  static constexpr std::string_view name = "fuzz.Item";
  static constexpr auto list =
      std::tuple{json::Field("condition", &Item::Condition), json::Field("name", &Item::Name),
                 json::Field("id", &Item::Id), json::Field("nested", &Item::Nested)};
};
template <>
struct json::Fields<Lookup> {
  static constexpr std::string_view name = "fuzz.Lookup";
  static constexpr auto list =
      std::tuple{json::Field("status", &Lookup::Status), json::Field("msg", &Lookup::Msg),
                 json::Field("data", &Lookup::Data_)};
};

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

  Cluster cluster;
  if (!json::Decode(body, cluster)) RequireUtf8(cluster.Msg);

  Lookup lookup;
  if (!json::Decode(body, lookup)) {
    RequireUtf8(lookup.Msg);
    for (const Item& item : lookup.Data_) RequireUtf8(item.Name);
  }

  if (ParserAccepts(body) == json::detail::DescribeSyntaxError(body).has_value()) std::abort();
  return 0;
}
