/*
 * Writes families in protobuf's text form, multi-line or compact, by appending straight to the
 * output string without building protobuf messages. Both public encoders run the same loop. A
 * FieldWriter on the same string adds names, separators and indentation, while the loop appends
 * each value between BeginField and EndField. Begin and end calls have to pair up, because the
 * nesting depth sets the indentation.
 */
#include "metrics/proto_text_format.hpp"

#include <cmath>
#include <vector>

#include "metrics/render.hpp"
#include "text/format_float.hpp"

namespace metrics {

void AppendProtoTextQuoted(std::string& out, std::string_view value) {
  out += '"';
  // `run` is the start of the bytes not yet copied. Plain characters only move `p` on, and the
  // whole stretch is appended when an escape or the end is reached.
  const char* run = value.data();
  const char* const end = run + value.size();
  for (const char* p = run; p < end; ++p) {
    // Unsigned, so bytes from 0x80 up compare and shift as 128 to 255, not as negative numbers.
    const auto c = static_cast<unsigned char>(*p);
    const char* named = nullptr;
    switch (c) {
      case '"':
        named = "\\\"";
        break;
      case '\\':
        named = "\\\\";
        break;
      case '\n':
        named = "\\n";
        break;
      case '\r':
        named = "\\r";
        break;
      case '\t':
        named = "\\t";
        break;
      default:
        // The `continue` belongs to the for loop, so printable ASCII skips the escaping below.
        // Other bytes, including each byte of a non-ASCII UTF-8 character, leave the switch with
        // `named` null and are written in octal.
        if (c >= 0x20 && c < 0x7f) continue;
    }
    out.append(run, p);
    run = p + 1;
    if (named != nullptr) {
      out += named;
    } else {
      // Byte 0xC3 is 195 = 3 * 64 + 0 * 8 + 3 and becomes \303. Writing three digits each time
      // keeps a digit that follows in the text from being read as part of the escape.
      const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                             static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      out.append(octal, sizeof octal);
    }
  }
  out.append(run, end);
  out += '"';
}

void AppendProtoTextFloat(std::string& out, double value) {
  // NaN and the infinities are spelled out here, so AppendFloat gets finite values only.
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    text::AppendFloat(out, value);
  }
}

namespace {

const char* ProtoTypeName(ValueType type) {
  switch (type) {
    case ValueType::kCounter:
      return "COUNTER";
    case ValueType::kGauge:
      return "GAUGE";
    case ValueType::kUntyped:
      return "UNTYPED";
  }
  return "UNTYPED";
}

// Lays out fields and nested messages in one of the two forms:
//   multi-line  `name: value` per line, `name: <` ... `>` two blanks deeper;
//   compact     `name:value `, `name:<` ... `> `, all on one line.
class FieldWriter {
 public:
  FieldWriter(std::string& out, bool compact) : out_(out), compact_(compact) {}

  // Starts a field; the caller appends its value, then calls EndField.
  void BeginField(std::string_view name) {
    Indent();
    out_ += name;
    out_ += compact_ ? ":" : ": ";
  }
  void EndField() { out_ += compact_ ? ' ' : '\n'; }

  void BeginMessage(std::string_view name) {
    Indent();
    out_ += name;
    out_ += compact_ ? ":<" : ": <\n";
    ++depth_;
  }
  void EndMessage() {
    // Steps back first, so that the closing ">" lines up with the name that opened the message.
    --depth_;
    Indent();
    out_ += compact_ ? "> " : ">\n";
  }

 private:
  void Indent() {
    if (!compact_) out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }

  std::string& out_;
  const bool compact_;
  int depth_ = 0;
};

// Room for the whole reply, so it is written without regrowing the buffer;
// escapes may still add a little.
std::size_t EstimateSize(const std::vector<MetricFamily>& families) {
  std::size_t total = 0;
  for (const MetricFamily& family : families) {
    total += family.name.size() + family.help.size() + 40 + 2 * family.labelBytes.size();
    for (const Metric& metric : family.metrics) {
      total += 60;
      for (std::size_t i = 0; i < metric.layout->Count(); ++i) {
        total += metric.layout->Name(i).size() + 40;
      }
    }
  }
  return total;
}

// Each family is its name, help and type, then each metric with its labels in
// name order and its value, then one newline.
void EncodeProtoTextForm(const std::vector<MetricFamily>& families, std::string& out,
                         bool compact) {
  // reserve takes a total capacity, so what `out` already holds is counted in.
  out.reserve(out.size() + EstimateSize(families));
  FieldWriter w(out, compact);
  for (const MetricFamily& family : families) {
    w.BeginField("name");
    AppendProtoTextQuoted(out, family.name);
    w.EndField();
    w.BeginField("help");
    AppendProtoTextQuoted(out, family.help);
    w.EndField();
    w.BeginField("type");
    out += ProtoTypeName(family.type);
    w.EndField();
    for (const Metric& metric : family.metrics) {
      w.BeginMessage("metric");
      // Values come out one after another in the same order as the layout's names, so Next must be
      // called exactly once per label.
      LabelValueReader values = family.Values(metric);
      for (std::size_t i = 0; i < metric.layout->Count(); ++i) {
        w.BeginMessage("label");
        w.BeginField("name");
        AppendProtoTextQuoted(out, metric.layout->Name(i));
        w.EndField();
        w.BeginField("value");
        AppendProtoTextQuoted(out, values.Next());
        w.EndField();
        w.EndMessage();
      }
      // The value sits in a message named for the family's kind, inside the metric. That is depth
      // 2, so in the multi-line form its line starts with four blanks.
      w.BeginMessage(KindName(family.type));
      w.BeginField("value");
      AppendProtoTextFloat(out, metric.value);
      w.EndField();
      w.EndMessage();
      w.EndMessage();
    }
    // Leaves an empty line after the family in the multi-line form, and ends the family's single
    // line in the compact one.
    out += '\n';
  }
}

}  // namespace

void EncodeProtoText(const std::vector<MetricFamily>& families, std::string& out) {
  EncodeProtoTextForm(families, out, false);
}

void EncodeProtoCompactText(const std::vector<MetricFamily>& families, std::string& out) {
  EncodeProtoTextForm(families, out, true);
}

}  // namespace metrics
