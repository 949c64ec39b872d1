#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

// Each appends the families, in the given order, to `out` as protobuf
// MetricFamily messages in the text form: multi-line with an empty line after
// each family, or compact with one line per family.
void EncodeProtoText(const std::vector<MetricFamily>& families, std::string& out);
void EncodeProtoCompactText(const std::vector<MetricFamily>& families, std::string& out);

// The pieces of the two protobuf text forms (multi-line and compact) that
// carry values; EncodeProtoText and EncodeProtoCompactText lay them out.

// Appends `value` in double quotes, byte by byte: \" \\ \n \r \t for those
// five, a backslash and three octal digits for every other byte below 0x20 or
// from 0x7f up (so UTF-8 text is escaped too), every other byte as it is.
void AppendProtoTextQuoted(std::string& out, std::string_view value);

// Appends `value` as the shortest decimal that reads back to the same double,
// in exponent form with a signed exponent of at least two digits when the
// decimal exponent is below -4 or at least 6. Negative zero stays "-0"; NaN
// and the infinities are written "nan", "inf" and "-inf", the spellings a
// protobuf text reader takes.
void AppendProtoTextFloat(std::string& out, double value);

}  // namespace metrics
