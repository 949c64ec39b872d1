#include "collector/scrape_table.hpp"
#include "collector/broker.hpp"
#include "collector/cluster.hpp"
#include "collector/license.hpp"
#include "collector/link.hpp"
#include "collector/message.hpp"
#include "collector/queue.hpp"
#include "collector/resource.hpp"
#include "collector/setting.hpp"
#include "config/config.hpp"

namespace collector {

namespace {
constexpr std::string_view kEmptyBody;
}  // namespace

const ScrapeTable& Table() {
  static const ScrapeTable table{
      {"ClusterRelated", {"/cluster/monitor", kEmptyBody, &ClusterRelated}},
      {"ClusterLookupData", {"/cluster/lookup", kEmptyBody, &ClusterLookupData}},
      {"ClusterCountData",
       {"/cluster/count", kEmptyBody, &ClusterCountData, &ClusterCountCallFailed}},
      {"BrokerMonitorData", {"/broker/monitor", config::Bro::kBody, &BrokerMonitorData}},
      {"BrokerCountData", {"/broker/count", kEmptyBody, &BrokerCountData}},
      {"BrokerLookupData", {"/broker/lookup", config::Bro::kBody, &BrokerLookupData}},
      {"MessageCountData", {"/message/count", config::Bro::kBody, &MessageCountData}},
      {"QueueCountData", {"/queue/count", kEmptyBody, &QueueCountData}},
      {"LinkLookupData", {"/link/lookup", config::Link::kBody, &LinkLookupData}},
      {"LinkCountData", {"/link/count", kEmptyBody, &LinkCountData}},
      {"ResourceMonitorData", {"/resource/monitor", config::Link::kBody, &ResourceMonitorData}},
      {"SettingReadData", {"/setting/read", config::Setting::kBody, &SettingReadData}},
      {"LicenseGetInfoData", {"/license/getInfo", kEmptyBody, &LicenseGetInfoData}},
  };
  return table;
}

}  // namespace collector
