#include "collector/scrape_table.hpp"
#include "collector/broker.hpp"
#include "collector/cluster.hpp"
#include "collector/license.hpp"
#include "collector/link.hpp"
#include "collector/message_count.hpp"
#include "collector/queue.hpp"
#include "collector/resource.hpp"
#include "collector/setting.hpp"

namespace collector {

namespace {

// The request bodies, as the compact JSON of their records: the broker filter,
// the queue filter and the settings query. The lists are sent present and
// empty, `[]`, never `null`; no call puts a name into them.
constexpr std::string_view kEmptyBody;
struct Bro {
  static constexpr std::string_view kBody = R"({"brokerName":[]})";
};
struct Link {
  static constexpr std::string_view kBody = R"({"queueName":[]})";
};
struct Setting {
  static constexpr std::string_view kBody = R"({"type":1})";
};

}  // namespace

const ScrapeTable& Table() {
  static const ScrapeTable table{
      {"ClusterRelated", {"/cluster/monitor", kEmptyBody, &ClusterRelated}},
      {"ClusterLookupData", {"/cluster/lookup", kEmptyBody, &ClusterLookupData}},
      {"ClusterCountData",
       {"/cluster/count", kEmptyBody, &ClusterCountData, &ClusterCountCallFailed}},
      {"BrokerMonitorData", {"/broker/monitor", Bro::kBody, &BrokerMonitorData}},
      {"BrokerCountData", {"/broker/count", kEmptyBody, &BrokerCountData}},
      {"BrokerLookupData", {"/broker/lookup", Bro::kBody, &BrokerLookupData}},
      {"MessageCountData", {"/message/count", Bro::kBody, &MessageCountData}},
      {"QueueCountData", {"/queue/count", kEmptyBody, &QueueCountData}},
      {"LinkLookupData", {"/link/lookup", Link::kBody, &LinkLookupData}},
      {"LinkCountData", {"/link/count", kEmptyBody, &LinkCountData}},
      {"ResourceMonitorData", {"/resource/monitor", Link::kBody, &ResourceMonitorData}},
      {"SettingReadData", {"/setting/read", Setting::kBody, &SettingReadData}},
      {"LicenseGetInfoData", {"/license/getInfo", kEmptyBody, &LicenseGetInfoData}},
  };
  return table;
}

}  // namespace collector
