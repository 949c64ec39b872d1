#include "metrics/proto_format.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>

#include "metrics/proto/metric_family.pb.h"

namespace metrics {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::io::CodedOutputStream;

pb::MetricType ProtoType(ValueType type) {
  switch (type) {
    case ValueType::kCounter:
      return pb::COUNTER;
    case ValueType::kGauge:
      return pb::GAUGE;
    case ValueType::kUntyped:
      return pb::UNTYPED;
  }
  return pb::UNTYPED;
}

void FillHeader(pb::MetricFamily& header, const MetricFamily& family) {
  header.Clear();
  header.set_name(family.name);
  header.set_help(family.help);
  header.set_type(ProtoType(family.type));
}

// A family of one metric and nothing else encodes exactly as that metric's
// entry in the whole family, and repeated fields concatenate. So a family is
// written as its header followed by one such part per metric, reusing one
// message throughout: no per-sample allocation and no copy of the whole family
// as protobuf objects.
void FillPart(pb::MetricFamily& part, const MetricFamily& family, const Metric& metric) {
  pb::Metric* m = part.metric_size() == 0 ? part.add_metric() : part.mutable_metric(0);
  m->Clear();
  LabelValueReader values = family.Values(metric);
  for (std::size_t i = 0; i < metric.layout->Count(); ++i) {
    pb::LabelPair* label = m->add_label();
    label->set_name(metric.layout->Name(i));
    const std::string_view value = values.Next();
    label->set_value(value.data(), value.size());
  }
  switch (family.type) {
    case ValueType::kCounter:
      m->mutable_counter()->set_value(metric.value);
      break;
    case ValueType::kGauge:
      m->mutable_gauge()->set_value(metric.value);
      break;
    case ValueType::kUntyped:
      m->mutable_untyped()->set_value(metric.value);
      break;
  }
}

void AppendSerialized(const pb::MetricFamily& message, std::string& out) {
  const std::size_t size = message.ByteSizeLong();
  const std::size_t at = out.size();
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
}

std::size_t EstimateSize(const MetricFamily& family) {
  std::size_t total = family.name.size() + family.help.size() + 8 + 2 * family.labelBytes.size();
  for (const Metric& metric : family.metrics) {
    total += 16;
    for (std::size_t i = 0; i < metric.layout->Count(); ++i) {
      total += metric.layout->Name(i).size();
    }
  }
  return total;
}

}  // namespace

void EncodeProtoDelimited(const std::vector<MetricFamily>& families, std::string& out) {
  std::size_t total = 0;
  for (const MetricFamily& family : families) total += EstimateSize(family) + 10;
  out.reserve(out.size() + total);

  pb::MetricFamily header;
  pb::MetricFamily part;
  for (const MetricFamily& family : families) {
    // The length comes first but is known only at the end; room for it is
    // guessed from the estimate and corrected in the rare case it is off.
    const std::size_t guessed =
        static_cast<std::size_t>(CodedOutputStream::VarintSize64(EstimateSize(family)));
    const std::size_t lengthAt = out.size();
    out.resize(lengthAt + guessed);

    FillHeader(header, family);
    AppendSerialized(header, out);
    for (const Metric& metric : family.metrics) {
      FillPart(part, family, metric);
      AppendSerialized(part, out);
    }

    const std::uint64_t length = out.size() - lengthAt - guessed;
    const std::size_t needed = static_cast<std::size_t>(CodedOutputStream::VarintSize64(length));
    if (needed > guessed) {
      out.insert(lengthAt, needed - guessed, '\0');
    } else if (needed < guessed) {
      out.erase(lengthAt, guessed - needed);
    }
    CodedOutputStream::WriteVarint64ToArray(length,
                                            reinterpret_cast<std::uint8_t*>(out.data() + lengthAt));
  }
}

}  // namespace metrics
