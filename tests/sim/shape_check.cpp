/*
 * Holds the expected form of each operation's reply and checks rendered replies against it.
 * CheckReply parses the text, tests the envelope and passes the data, or each element of a list,
 * to CheckRecord, which compares keys and value kinds. For lists with labels it also collects the
 * LabelKey of each element to find duplicates. The checks return a description of the first
 * problem, and an empty string means the reply fits. The table is built once, on the first call of
 * Shapes, and read-only afterwards.
 */
#include "shape_check.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

namespace simtest {
namespace {

// The record shared by the two lookup operations. Shapes copies it on its first call, so that call
// must come after this file's globals are initialised.
const std::vector<Field> kLookup{
    {"condition", Kind::kInt},       {"ipv4", Kind::kString},
    {"ipv6", Kind::kString},         {"port", Kind::kInt},
    {"brokerId", Kind::kNumber},     {"brokerName", Kind::kString},
    {"lastConnTime", Kind::kNumber}, {"isproxy", Kind::kInt},
};

// Extends a copy of the cluster lookup's record, so a field added there is expected in the broker
// lookup as well.
std::vector<Field> LookupB() {
  std::vector<Field> fields = kLookup;
  fields.push_back({"resultCode", Kind::kInt});
  fields.push_back({"resultMsg", Kind::kString});
  return fields;
}

// Builds the 27 keys of the settings record. Their order doesn't matter, as CheckRecord finds them
// by name, but their number does.
std::vector<Field> Settings() {
  std::vector<Field> fields{{"clusterName", Kind::kString}};
  for (std::string_view key :
       {"logFileSize", "logFileNum", "tcpAcceptQueue", "requestServiceNum", "threadPoolNum"}) {
    fields.push_back({key, Kind::kNumber});
  }
  // kInt is the stricter kind: a value with a fraction or exponent passes as kNumber but not here.
  fields.push_back({"tcpRcvBufSize", Kind::kInt});
  fields.push_back({"tcpSendBufSize", Kind::kInt});
  for (std::string_view key :
       {"inactiveConnTimeout", "appendMessageMutex", "responseConnPool", "responseServiceNum",
        "inactiveConnCleanTimeout", "registerHeartbeatTime", "replyTimeout", "connTimeout"}) {
    fields.push_back({key, Kind::kNumber});
  }
  fields.push_back({"commitlogTotalSize", Kind::kInt});
  fields.push_back({"commitlogDiskUtil", Kind::kNumber});
  fields.push_back({"commitlogAlarmAction", Kind::kNumber});
  fields.push_back({"consumequeueTotalSize", Kind::kInt});
  // threadPollNum is a key of its own beside threadPoolNum above, and both are required.
  for (std::string_view key :
       {"consumequeueDiskUtil", "consumequeueAlarmAction", "consumeOffsetSize",
        "consumeOffsetAlarmAction", "fileStatus", "threadPollNum", "MsgMaxSize"}) {
    fields.push_back({key, Kind::kNumber});
  }
  return fields;
}

// Leaves out condition and lastConnTime, which may therefore change between replies without
// turning a broker into a different element.
const std::vector<std::string_view> kLookupLabels{"ipv4",     "ipv6",       "port",
                                                  "brokerId", "brokerName", "isproxy"};

bool HasKind(const boost::json::value& v, Kind kind) {
  switch (kind) {
    case Kind::kInt:
      // The parser stores an integer as unsigned only when it is too large for a signed one, so
      // both forms count. 8 is accepted, while 8.0 is parsed as a double and is not.
      return v.is_int64() || v.is_uint64();
    case Kind::kNumber:
      return v.is_number();
    case Kind::kString:
      return v.is_string();
    case Kind::kNet: {
      // Exactly two members, together with both names being present, rules out additional keys.
      if (!v.is_object() || v.as_object().size() != 2) return false;
      const boost::json::object& net = v.as_object();
      // Presence is tested first because at throws on a missing key.
      return net.contains("downFlow") && net.contains("upFlow") &&
             HasKind(net.at("downFlow"), Kind::kInt) && HasKind(net.at("upFlow"), Kind::kInt);
    }
  }
  return false;
}

}  // namespace

// Each entry gives the path, the request body, whether the data is a list, the fields and the
// labels that identify an element. The table is never changed, so references to its entries stay
// valid until the program ends. /queue/count is a list without labels and thus exempt from the
// duplicate check.
const std::vector<OperationShape>& Shapes() {
  static const std::vector<OperationShape> shapes{
      {"/cluster/monitor", "", false, {{"state", Kind::kInt}}, {}},
      {"/cluster/lookup", "", true, kLookup, kLookupLabels},
      {"/cluster/count", "", false, {{"aliveBroker", Kind::kInt}, {"aliveClient", Kind::kInt}}, {}},
      {"/broker/monitor",
       R"({"brokerName":[]})",
       true,
       {{"brokerName", Kind::kString},
        {"condition", Kind::kInt},
        {"resultCode", Kind::kInt},
        {"resultMsg", Kind::kString}},
       {"brokerName"}},
      {"/broker/count",
       "",
       false,
       {{"registerCount", Kind::kInt}, {"offlineCount", Kind::kInt}, {"aliveClient", Kind::kInt}},
       {}},
      {"/broker/lookup", R"({"brokerName":[]})", true, LookupB(), kLookupLabels},
      {"/message/count",
       R"({"brokerName":[]})",
       true,
       {{"brokerName", Kind::kString},
        {"resultCode", Kind::kInt},
        {"resultMsg", Kind::kString},
        {"topicMsgNum", Kind::kNumber},
        {"queueMsgNum", Kind::kNumber}},
       {"brokerName"}},
      {"/queue/count", "", true, {{"queueTotalCount", Kind::kInt}}, {}},
      {"/link/lookup",
       R"({"queueName":[]})",
       true,
       {{"queueName", Kind::kString},
        {"queueType", Kind::kInt},
        {"destIP4", Kind::kString},
        {"destIP6", Kind::kString},
        {"destPort", Kind::kString},
        {"linkSpeed", Kind::kInt},
        {"destQueueName", Kind::kString},
        {"resultCode", Kind::kInt},
        {"resultMsg", Kind::kString}},
       {"queueName", "queueType", "destIP4", "destIP6", "destPort", "destQueueName", "resultCode",
        "resultMsg"}},
      {"/link/count",
       "",
       false,
       {{"sendLinkCount", Kind::kInt},
        {"localLinkCount", Kind::kInt},
        {"routeLinkCount", Kind::kInt},
        {"linkTotalCount", Kind::kInt}},
       {}},
      {"/resource/monitor",
       R"({"queueName":[]})",
       true,
       {{"nodeName", Kind::kString},
        {"resultCode", Kind::kInt},
        {"resultMsg", Kind::kString},
        {"net", Kind::kNet}},
       {"nodeName"}},
      {"/setting/read", R"({"type":1})", false, Settings(), {}},
      {"/license/getInfo",
       "",
       false,
       {{"version", Kind::kString},
        {"licenseType", Kind::kString},
        {"warning", Kind::kInt},
        {"expiryTime", Kind::kString}},
       {}},
  };
  return shapes;
}

const OperationShape& ShapeOf(std::string_view path) {
  for (const OperationShape& s : Shapes()) {
    if (s.path == path) return s;
  }
  // A path not in the table yields the first entry, /cluster/monitor, so the returned reference
  // refers to a real shape in either case.
  return Shapes().front();
}

std::string CheckRecord(const OperationShape& shape, const boost::json::value& record) {
  if (!record.is_object()) return "record is not an object: " + boost::json::serialize(record);
  const boost::json::object& object = record.as_object();
  // Equal counts plus the presence of each expected key below mean there are no others. With four
  // fields, a fifth key fails here and a renamed one fails in the loop.
  if (object.size() != shape.fields.size()) {
    return "record has other keys than expected: " + boost::json::serialize(record);
  }
  for (const Field& field : shape.fields) {
    const boost::json::value* v = object.if_contains(field.key);
    if (v == nullptr) return "missing key " + std::string(field.key);
    if (!HasKind(*v, field.kind)) {
      return "key " + std::string(field.key) + " has the wrong kind: " + boost::json::serialize(*v);
    }
  }
  return {};
}

std::string CheckReply(const OperationShape& shape, std::string_view body) {
  boost::system::error_code ec;
  // With the error code, malformed text is reported as a problem instead of being thrown.
  const boost::json::value reply = boost::json::parse(body, ec);
  if (ec) return "reply is not JSON: " + ec.message();
  if (!reply.is_object() || reply.as_object().size() != 3) return "reply is not an envelope";
  const boost::json::object& envelope = reply.as_object();
  const boost::json::value* status = envelope.if_contains("status");
  const boost::json::value* msg = envelope.if_contains("msg");
  const boost::json::value* data = envelope.if_contains("data");
  // The kind is tested before the value is read, so a status given as a string ends as "bad
  // status".
  if (status == nullptr || !status->is_int64() || status->as_int64() != 200) return "bad status";
  // Compares the UTF-8 bytes after parsing, so it makes no difference whether the reply wrote the
  // characters directly or as escapes.
  if (msg == nullptr || !msg->is_string() || msg->as_string() != "\xE6\x88\x90\xE5\x8A\x9F") {
    return "msg is not the success text";
  }
  if (data == nullptr) return "no data";
  if (!shape.isList) return CheckRecord(shape, *data);
  if (!data->is_array()) return "data is not an array";
  std::set<std::string> labelSets;
  for (const boost::json::value& element : data->as_array()) {
    // Has to come before LabelKey, which expects an object that holds each label.
    if (std::string problem = CheckRecord(shape, element); !problem.empty()) return problem;
    // insert reports false when the key is already in the set. Without labels each key would be
    // empty and the second element would always look like a duplicate, hence the first condition.
    if (!shape.labels.empty() && !labelSets.insert(LabelKey(shape, element)).second) {
      return "two elements share their labels: " + boost::json::serialize(element);
    }
  }
  return {};
}

// Joins the labels in table order. Serialising keeps the number 1 apart from the string "1". The
// separator is a control character, which JSON escapes inside strings, so it can't occur in a
// value, and "a", "bc" never gives the same key as "ab", "c".
std::string LabelKey(const OperationShape& shape, const boost::json::value& element) {
  std::string key;
  for (std::string_view label : shape.labels) {
    key += boost::json::serialize(element.as_object().at(label));
    key += '\x1f';
  }
  return key;
}

}  // namespace simtest
