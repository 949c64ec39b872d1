/*
 * Routes the gathered families to the one encoder for the requested format. Each encoder appends,
 * so whatever `out` already holds stays in front of the encoded families.
 */
#include "metrics/encode.hpp"

#include "metrics/proto_format.hpp"
#include "metrics/proto_text_format.hpp"
#include "metrics/text_format.hpp"

namespace metrics {

void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out) {
  switch (format) {
    case Format::kText:
      EncodeText(families, out);
      return;
    case Format::kProtoDelimited:
      EncodeProtoDelimited(families, out);
      return;
    case Format::kProtoText:
      EncodeProtoText(families, out);
      return;
    case Format::kProtoCompactText:
      EncodeProtoCompactText(families, out);
      return;
  }
}

}  // namespace metrics
