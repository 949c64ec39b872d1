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

// The request bodies, as the compact JSON of their records: the broker filter
// Bro, the queue filter Link and the settings query Setting. The lists are
// sent present and empty, `[]`, never `null`; no call puts a name into them.
constexpr std::string_view kEmptyBody;
constexpr std::string_view kBroBody = R"({"brokerName":[]})";
constexpr std::string_view kLinkBody = R"({"queueName":[]})";
constexpr std::string_view kSettingBody = R"({"type":1})";

}  // namespace

const ScrapeTable& Table() {
  static const ScrapeTable table{
      {"ClusterRelated", {"/cluster/monitor", kEmptyBody, &ClusterRelated}},
      {"ClusterLookupData", {"/cluster/lookup", kEmptyBody, &ClusterLookupData}},
      {"ClusterCountData",
       {"/cluster/count", kEmptyBody, &ClusterCountData, &ClusterCountCallFailed}},
      {"BrokerMonitorData", {"/broker/monitor", kBroBody, &BrokerMonitorData}},
      {"BrokerCountData", {"/broker/count", kEmptyBody, &BrokerCountData}},
      {"BrokerLookupData", {"/broker/lookup", kBroBody, &BrokerLookupData}},
      {"MessageCountData", {"/message/count", kBroBody, &MessageCountData}},
      {"QueueCountData", {"/queue/count", kEmptyBody, &QueueCountData}},
      {"LinkLookupData", {"/link/lookup", kLinkBody, &LinkLookupData}},
      {"LinkCountData", {"/link/count", kEmptyBody, &LinkCountData}},
      {"ResourceMonitorData", {"/resource/monitor", kLinkBody, &ResourceMonitorData}},
      {"SettingReadData", {"/setting/read", kSettingBody, &SettingReadData}},
      {"LicenseGetInfoData", {"/license/getInfo", kEmptyBody, &LicenseGetInfoData}},
  };
  return table;
}

}  // namespace collector
