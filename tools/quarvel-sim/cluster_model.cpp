/*
 * Computes the JSON replies of a simulated cluster from its shape and a request number instead of
 * storing brokers, queues or links. Each varying value is a hash of the variant, a stream number,
 * an element index and, for drifting counters, the request number. A shape should pass
 * ValidateShape before a ClusterModel is built from it, because the link arithmetic divides by the
 * queue and broker counts. RenderTo then writes the envelope and RenderData fills in the data for
 * the operation. Rendering changes nothing in the model, so replies can be produced in any order.
 */
#include "cluster_model.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <chrono>
#include <iterator>

namespace sim {
namespace {

// Upper bounds enforced by ValidateShape. The broker limit also keeps broker numbers within the 24
// bits that AppendIpv4 can spread over an address.
constexpr std::int64_t kMaxBrokers = 1'000'000;
constexpr std::int64_t kMaxQueues = 1'000'000;
constexpr std::int64_t kMaxLinks = 2'000'000;
constexpr std::int64_t kMaxNodes = 1'000'000;

constexpr int kBrokerPort = 9601;

// Independent streams of the deterministic generator.
enum Salt : std::uint64_t {
  // These numbers feed the hash, so inserting or reordering entries changes the replies that an
  // existing variant produces.
  kBrokerDown = 1,
  kProxy,
  kClients,
  kTopicMessages,
  kQueueMessages,
  kQueueType,
  kLinkSpeed,
  kDownFlow,
  kUpFlow,
  kConnTime,
};

// The splitmix64 step. Unsigned overflow wraps by definition, and every operation is reversible,
// so different inputs never give the same output.
std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Hashes between the inputs so that their order counts: with a plain XOR, salt 1 with index 2
// would equal salt 2 with index 1. Pick uses tick 0 and Drift hashes only other ticks, so the two
// can share a salt without repeating a value.
std::uint64_t Mix(std::uint64_t variant, std::uint64_t salt, std::uint64_t index,
                  std::uint64_t tick = 0) {
  return SplitMix(SplitMix(SplitMix(SplitMix(variant) ^ salt) ^ index) ^ tick);
}

// A value that sits at `base` and drifts within ±spread from one request to
// the next, as live counters do.
std::int64_t Drift(const ClusterShape& shape, std::uint64_t salt, std::uint64_t index,
                   std::uint64_t tick, std::int64_t base, std::int64_t spread) {
  // Tick 0 shows the undisturbed base. Otherwise each tick draws its own offset from the base, so
  // values do not wander off over time: base 100 and spread 40 give a span of 81, offsets 0 to 80
  // and results from 60 to 140. Callers keep the spread below the smallest base, so counters stay
  // positive.
  if (tick == 0 || spread == 0) return base;
  const auto span = static_cast<std::uint64_t>(2 * spread + 1);
  return base - spread + static_cast<std::int64_t>(Mix(shape.variant, salt, index, tick) % span);
}

// Both ends are included: 1 to 3 gives a span of 3, remainders 0 to 2 and results 1 to 3. `hi`
// must not be below `lo`, or the span could become zero and the modulo undefined. Without a tick,
// the result is the same for every request.
std::int64_t Pick(const ClusterShape& shape, std::uint64_t salt, std::uint64_t index,
                  std::int64_t lo, std::int64_t hi) {
  const auto span = static_cast<std::uint64_t>(hi - lo + 1);
  return lo + static_cast<std::int64_t>(Mix(shape.variant, salt, index) % span);
}

// Takes no tick, so a broker stays up or down for good, and the counts agree with the condition
// reported in the lists.
bool BrokerAlive(const ClusterShape& shape, std::int64_t broker) {
  // About one broker in eight is down, but never the first, so every cluster
  // has a live broker to report.
  return broker == 0 || Mix(shape.variant, kBrokerDown, broker) % 8 != 0;
}

// 1 send, 2 local, 3 route: a property of the source queue.
int QueueType(const ClusterShape& shape, std::int64_t queue) {
  // The constructor's link totals and the link list both take the type from here, which keeps them
  // consistent.
  return static_cast<int>(Pick(shape, kQueueType, queue, 1, 3));
}

using Out = std::back_insert_iterator<std::string>;

void AppendIpv4(Out out, std::int64_t broker) {
  const auto n = static_cast<std::uint64_t>(broker + 1);
  fmt::format_to(out, FMT_COMPILE("10.{}.{}.{}"), (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
}

void AppendIpv6(Out out, std::int64_t broker) {
  const auto n = static_cast<std::uint64_t>(broker + 1);
  // A group holds 16 bits, so larger numbers need two: 65535 is written fd00::ffff and 65536
  // fd00::1:0.
  if (n > 0xFFFF) {
    fmt::format_to(out, FMT_COMPILE("fd00::{:x}:{:x}"), n >> 16, n & 0xFFFF);
  } else {
    fmt::format_to(out, FMT_COMPILE("fd00::{:x}"), n);
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  // The serializer adds the surrounding quotes as well as the escapes, so callers must not add
  // their own.
  out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

// Writes list elements, each twice when the style asks for duplicates.
class ListWriter {
 public:
  // Opens the array at once; Finish must be called to close it, as no destructor does. With no
  // elements in between, the result is [].
  ListWriter(std::string& out, bool duplicate) : out_(out), duplicate_(duplicate) {
    out_.push_back('[');
  }
  template <typename Fn>
  void Element(Fn&& write) {
    if (!first_) out_.push_back(',');
    first_ = false;
    // An offset, not a pointer, because writing the element may move the string's storage.
    const std::size_t start = out_.size();
    write(Out(out_));
    if (duplicate_) {
      const std::size_t length = out_.size() - start;
      // Room for the comma and the copy is made first, so the string does not reallocate while it
      // appends a part of itself. An element A in an empty list becomes [A,A and a following B
      // adds ,B,B.
      out_.reserve(out_.size() + length + 1);
      out_.push_back(',');
      out_.append(out_.data() + start, length);
    }
  }
  void Finish() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool duplicate_;
  bool first_ = true;
};

// The eight fields the cluster and broker lookups share.
void AppendLookupFields(Out out, const ClusterModel& model, std::int64_t broker,
                        std::uint64_t tick) {
  const ClusterShape& shape = model.Shape();
  // Writes fields without the enclosing braces, so the caller can add more to the same object. The
  // literals leave a quote open for the address writers to fill, and the next literal closes it.
  fmt::format_to(out, FMT_COMPILE(R"("condition":{},"ipv4":")"),
                 BrokerAlive(shape, broker) ? 1 : 0);
  AppendIpv4(out, broker);
  fmt::format_to(out, FMT_COMPILE(R"(","ipv6":")"));
  AppendIpv6(out, broker);
  // A fixed start plus an offset per broker, moved on by one with each tick. No clock is read, so
  // equal inputs still give equal replies.
  const std::int64_t connTime =
      1'790'000'000 + Pick(shape, kConnTime, broker, 0, 86'400) + static_cast<std::int64_t>(tick);
  // Ids and names count from 1 while the index counts from 0: index 0 is brokerId 1 and broker-1.
  // About one broker in four is marked as a proxy.
  fmt::format_to(out,
                 FMT_COMPILE(R"(","port":{},"brokerId":{},"brokerName":"{}broker-{}",)"
                             R"("lastConnTime":{},"isproxy":{})"),
                 kBrokerPort, broker + 1, model.NamePrefix(), broker + 1, connTime,
                 Mix(shape.variant, kProxy, broker) % 4 == 0 ? 1 : 0);
}

std::int64_t AliveBrokers(const ClusterShape& shape) {
  // Counts afresh on each call, in time proportional to the number of brokers. The result is 0
  // only when there are no brokers, since the first is never down.
  std::int64_t alive = 0;
  for (std::int64_t b = 0; b < shape.brokers; ++b) alive += BrokerAlive(shape, b) ? 1 : 0;
  return alive;
}

std::int64_t AliveClients(const ClusterShape& shape, std::uint64_t tick) {
  // Three brokers give a base of 41 and values from 38 to 44. Without brokers the spread is 0 and
  // the count stays at 5.
  return Drift(shape, kClients, 0, tick, 12 * shape.brokers + 5, shape.brokers > 0 ? 3 : 0);
}

// The link list; with kTagged every queue name starts with `prefix`.
template <bool kTagged>
void RenderLinks(std::string& out, const ClusterShape& shape, std::string_view prefix,
                 std::uint64_t tick, bool duplicate) {
  const std::string_view ok = kSuccessText;
  ListWriter list(out, duplicate);
  // With no links the body never runs, so zero queues or brokers cause no division by zero here.
  for (std::int64_t i = 0; i < shape.links; ++i) {
    // (source queue, destination broker, round) enumerates the links; the
    // destination queue differs between rounds, so no two links share
    // their labels.
    const std::int64_t source = i % shape.queues;
    // With 20 queues and 3 brokers, link 65 has source 5, rest 3, broker 0 and round 1, so it
    // leads from queue-6 to queue-8; link 5 has the same source and broker in round 0 and leads to
    // queue-7.
    const std::int64_t rest = i / shape.queues;
    const std::int64_t broker = rest % shape.brokers;
    const std::int64_t round = rest / shape.brokers;
    // Once the rounds have used up the real queues, the round itself serves as destination. With
    // one queue and one broker, links 0, 1 and 2 lead to queue-1, queue-2 and queue-3, so labels
    // stay unique although only queue-1 exists.
    const std::int64_t dest = round < shape.queues ? (source + 1 + round) % shape.queues : round;
    const std::int64_t speed =
        Drift(shape, kLinkSpeed, i, tick, Pick(shape, kLinkSpeed, i, 50, 5'000), 25);
    list.Element([&](Out o) {
      // The branches differ only in the prefix. A change to the fields must be made in both, or
      // the first cluster's replies would differ in form from the others'.
      if constexpr (kTagged) {
        fmt::format_to(o, FMT_COMPILE(R"({{"queueName":"{}queue-{}","queueType":{},"destIP4":")"),
                       prefix, source + 1, QueueType(shape, source));
      } else {
        fmt::format_to(o, FMT_COMPILE(R"({{"queueName":"queue-{}","queueType":{},"destIP4":")"),
                       source + 1, QueueType(shape, source));
      }
      AppendIpv4(o, broker);
      fmt::format_to(o, FMT_COMPILE(R"(","destIP6":")"));
      AppendIpv6(o, broker);
      if constexpr (kTagged) {
        // destPort is written as a JSON string here, while the lookups write port as a number.
        fmt::format_to(
            o,
            FMT_COMPILE(R"(","destPort":"{}","linkSpeed":{},)"
                        R"("destQueueName":"{}queue-{}","resultCode":0,"resultMsg":"{}"}})"),
            kBrokerPort, speed, prefix, dest + 1, ok);
      } else {
        fmt::format_to(
            o,
            FMT_COMPILE(R"(","destPort":"{}","linkSpeed":{},)"
                        R"("destQueueName":"queue-{}","resultCode":0,"resultMsg":"{}"}})"),
            kBrokerPort, speed, dest + 1, ok);
      }
    });
  }
  list.Finish();
}

void RenderData(std::string& out, const ClusterModel& model, std::int64_t sendLinks,
                std::int64_t localLinks, std::int64_t routeLinks, OperationId op,
                std::uint64_t tick, bool duplicate) {
  const ClusterShape& shape = model.Shape();
  const std::string_view prefix = model.NamePrefix();
  const std::string_view ok = kSuccessText;
  Out it(out);
  // Each case must write exactly one JSON value, because the envelope has already written the
  // "data" key; a new operation needs a case here. Duplication applies to the replies that are
  // lists, and those that are single objects ignore it.
  switch (op) {
    case OperationId::kClusterMonitor:
      out += R"({"state":1})";
      return;
    case OperationId::kClusterCount:
      // Doubled braces in a format string print as single ones; the literals appended directly, as
      // above, use single braces.
      fmt::format_to(it, FMT_COMPILE(R"({{"aliveBroker":{},"aliveClient":{}}})"),
                     AliveBrokers(shape), AliveClients(shape, tick));
      return;
    case OperationId::kBrokerCount: {
      // Counted once and subtracted, so alive and offline brokers add up to registerCount.
      const std::int64_t alive = AliveBrokers(shape);
      fmt::format_to(it,
                     FMT_COMPILE(R"({{"registerCount":{},"offlineCount":{},"aliveClient":{}}})"),
                     shape.brokers, shape.brokers - alive, AliveClients(shape, tick));
      return;
    }
    case OperationId::kClusterLookup:
    case OperationId::kBrokerLookup: {
      // The two lookups share all fields except the result pair, which only the broker lookup
      // adds.
      const bool withResult = op == OperationId::kBrokerLookup;
      ListWriter list(out, duplicate);
      for (std::int64_t b = 0; b < shape.brokers; ++b) {
        list.Element([&](Out o) {
          *o++ = '{';
          AppendLookupFields(o, model, b, tick);
          // The success text goes in unescaped, here and in the other lists, so it must contain
          // nothing that JSON would need escaped. A different message in the style changes the
          // envelope, not these elements.
          if (withResult) fmt::format_to(o, FMT_COMPILE(R"(,"resultCode":0,"resultMsg":"{}")"), ok);
          *o++ = '}';
        });
      }
      list.Finish();
      return;
    }
    case OperationId::kBrokerMonitor: {
      ListWriter list(out, duplicate);
      for (std::int64_t b = 0; b < shape.brokers; ++b) {
        list.Element([&](Out o) {
          fmt::format_to(
              o,
              FMT_COMPILE(
                  R"({{"brokerName":"{}broker-{}","condition":{},"resultCode":0,"resultMsg":"{}"}})"),
              prefix, b + 1, BrokerAlive(shape, b) ? 1 : 0, ok);
        });
      }
      list.Finish();
      return;
    }
    case OperationId::kMessageCount: {
      ListWriter list(out, duplicate);
      for (std::int64_t b = 0; b < shape.brokers; ++b) {
        // Topic and queue counts use separate salts, so they vary independently of each other.
        const std::int64_t topic =
            Drift(shape, kTopicMessages, b, tick, Pick(shape, kTopicMessages, b, 100, 90'000), 40);
        const std::int64_t queue =
            Drift(shape, kQueueMessages, b, tick, Pick(shape, kQueueMessages, b, 100, 90'000), 40);
        list.Element([&](Out o) {
          fmt::format_to(
              o,
              FMT_COMPILE(R"({{"brokerName":"{}broker-{}","resultCode":0,"resultMsg":"{}",)"
                          R"("topicMsgNum":{},"queueMsgNum":{}}})"),
              prefix, b + 1, ok, topic, queue);
        });
      }
      list.Finish();
      return;
    }
    case OperationId::kQueueCount: {
      ListWriter list(out, duplicate);
      // This count is a list of one object, so with duplication the same total appears twice.
      list.Element([&](Out o) {
        fmt::format_to(o, FMT_COMPILE(R"({{"queueTotalCount":{}}})"), shape.queues);
      });
      list.Finish();
      return;
    }
    case OperationId::kLinkLookup:
      // The largest reply; the first cluster's, with plain names, is built
      // without a prefix argument per name.
      if (prefix.empty()) {
        RenderLinks<false>(out, shape, prefix, tick, duplicate);
      } else {
        RenderLinks<true>(out, shape, prefix, tick, duplicate);
      }
      return;
    case OperationId::kLinkCount:
      // The three counts were added up in the constructor and sum to the total, so this reply
      // needs no walk over the links.
      fmt::format_to(it,
                     FMT_COMPILE(R"({{"sendLinkCount":{},"localLinkCount":{},)"
                                 R"("routeLinkCount":{},"linkTotalCount":{}}})"),
                     sendLinks, localLinks, routeLinks, shape.links);
      return;
    case OperationId::kResourceMonitor: {
      ListWriter list(out, duplicate);
      for (std::int64_t n = 0; n < shape.nodes; ++n) {
        // A node's flow is chosen once for the shape and then drifts by at most 5,000 around that
        // value.
        const std::int64_t down =
            Drift(shape, kDownFlow, n, tick, Pick(shape, kDownFlow, n, 100'000, 50'000'000), 5'000);
        const std::int64_t up =
            Drift(shape, kUpFlow, n, tick, Pick(shape, kUpFlow, n, 100'000, 50'000'000), 5'000);
        list.Element([&](Out o) {
          fmt::format_to(o,
                         FMT_COMPILE(R"({{"nodeName":"{}node-{}","resultCode":0,"resultMsg":"{}",)"
                                     R"("net":{{"downFlow":{},"upFlow":{}}}}})"),
                         prefix, n + 1, ok, down, up);
        });
      }
      list.Finish();
      return;
    }
    case OperationId::kSettingRead:
      // Apart from the cluster name, this reply is the same for every shape and tick. The name is
      // inserted unescaped, which works because the constructor builds it from letters, digits and
      // hyphens.
      out += R"({"clusterName":")";
      out += model.ClusterName();
      out +=
          R"(","logFileSize":100,"logFileNum":10,)"
          R"("tcpAcceptQueue":1024,"requestServiceNum":16,"threadPoolNum":32,)"
          R"("tcpRcvBufSize":65536,"tcpSendBufSize":65536,"inactiveConnTimeout":300,)"
          R"("appendMessageMutex":1,"responseConnPool":8,"responseServiceNum":16,)"
          R"("inactiveConnCleanTimeout":60,"registerHeartbeatTime":10,"replyTimeout":3000,)"
          R"("connTimeout":3000,"commitlogTotalSize":107374182400,"commitlogDiskUtil":0.85,)"
          R"("commitlogAlarmAction":1,"consumequeueTotalSize":53687091200,)"
          R"("consumequeueDiskUtil":0.75,"consumequeueAlarmAction":1,"consumeOffsetSize":1024,)"
          R"("consumeOffsetAlarmAction":0,"fileStatus":1,"threadPollNum":8,"MsgMaxSize":4194304})";
      return;
    case OperationId::kLicenseGetInfo:
      out += R"({"version":"5.2.0","licenseType":"enterprise","warning":0,"expiryTime":")";
      out += ClusterModel::LicenceExpiry();
      out += R"("})";
      return;
  }
}

// Only a hint for reserving memory: a low guess costs reallocations, not correctness. A list of 30
// links is estimated at 64 + 240 * 30 = 7264 bytes, or 14464 with duplicates.
std::size_t EstimateSize(const ClusterShape& shape, OperationId op, bool duplicate) {
  std::size_t perElement = 0;
  std::size_t count = 1;
  switch (op) {
    case OperationId::kLinkLookup:
      perElement = 240, count = static_cast<std::size_t>(shape.links);
      break;
    case OperationId::kClusterLookup:
    case OperationId::kBrokerLookup:
    case OperationId::kBrokerMonitor:
    case OperationId::kMessageCount:
      perElement = 200, count = static_cast<std::size_t>(shape.brokers);
      break;
    case OperationId::kResourceMonitor:
      perElement = 130, count = static_cast<std::size_t>(shape.nodes);
      break;
    default:
      // Covers the replies whose length hardly depends on the shape.
      perElement = 900;
  }
  return 64 + perElement * count * (duplicate ? 2 : 1);
}

}  // namespace

// Zero and the maximum itself are both accepted, and the first count out of range is the one
// reported. The shape is returned unchanged; its variant and cluster number are not checked.
Result<ClusterShape> ValidateShape(ClusterShape shape) {
  struct Bound {
    const char* name;
    std::int64_t value;
    std::int64_t max;
  };
  for (const Bound& b :
       {Bound{"--brokers", shape.brokers, kMaxBrokers}, Bound{"--queues", shape.queues, kMaxQueues},
        Bound{"--links", shape.links, kMaxLinks}, Bound{"--nodes", shape.nodes, kMaxNodes}}) {
    if (b.value < 0 || b.value > b.max) {
      return sys::Error{fmt::format("{} must be between 0 and {}, not {}", b.name, b.max, b.value)};
    }
  }
  // Links take their source and destination from remainders by these counts, so zero would mean a
  // division by zero in the constructor and the link list.
  if (shape.links > 0 && (shape.brokers == 0 || shape.queues == 0)) {
    return sys::Error{"--links needs at least one broker and one queue"};
  }
  return shape;
}

// Expects a shape that ValidateShape has accepted and does not check it again. Cluster 2 gets the
// prefix "c2-" and the name "quarvel-sim-2".
ClusterModel::ClusterModel(ClusterShape shape)
    : shape_(shape),
      namePrefix_(shape.cluster > 1 ? fmt::format("c{}-", shape.cluster) : std::string()),
      clusterName_(shape.cluster > 1 ? fmt::format("quarvel-sim-{}", shape.cluster)
                                     : std::string("quarvel-sim")) {
  // Walks the links with the same source rule as the link list. With 30 links over 20 queues, the
  // first ten queues count twice and the rest once.
  for (std::int64_t i = 0; i < shape_.links; ++i) {
    switch (QueueType(shape_, i % shape_.queues)) {
      case 1:
        ++sendLinks_;
        break;
      case 2:
        ++localLinks_;
        break;
      default:
        ++routeLinks_;
    }
  }
}

std::string ClusterModel::LicenceExpiry() {
  using namespace std::chrono;
  constexpr sys_days kReference = year{2026} / December / 22;
  // Days can be added to a day count but not to a calendar date, so the sum is made first and then
  // converted back: 22 December 2026 plus 90 days is 22 March 2027.
  constexpr year_month_day kExpiry{kReference + days{kLicenceDaysAfterReference}};
  return fmt::format("{:04}-{:02}-{:02} 00:00:00", static_cast<int>(kExpiry.year()),
                     static_cast<unsigned>(kExpiry.month()), static_cast<unsigned>(kExpiry.day()));
}

std::string ClusterModel::Render(OperationId op, std::uint64_t tick,
                                 const ReplyStyle& style) const {
  std::string out;
  RenderTo(out, op, tick, style);
  return out;
}

void ClusterModel::RenderTo(std::string& out, OperationId op, std::uint64_t tick,
                            const ReplyStyle& style) const {
  // Existing content of `out` is kept and counted in, so a caller that reuses a string must clear
  // it first.
  out.reserve(out.size() + EstimateSize(shape_, op, style.duplicate));
  out += R"({"status":200,"msg":)";
  // The usual message needs no escaping and skips the JSON serializer; any other text goes through
  // it.
  if (style.msg == kSuccessText) {
    out.push_back('"');
    out += kSuccessText;
    out.push_back('"');
  } else {
    AppendJsonString(out, style.msg);
  }
  out += R"(,"data":)";
  RenderData(out, *this, sendLinks_, localLinks_, routeLinks_, op, tick, style.duplicate);
  out.push_back('}');
}

std::string ErrorEnvelope(int status, std::string_view msg) {
  // Unlike RenderTo, which writes status 200, this puts the given status in the body. Status 413
  // with the message too "big" gives {"status":413,"msg":"too \"big\"","data":null}.
  std::string out = fmt::format(R"({{"status":{},"msg":)", status);
  AppendJsonString(out, msg);
  out += R"(,"data":null})";
  return out;
}

}  // namespace sim
