/*
 * Holds the fixed table of operations and answers lookups from it, by id or by path. The table is
 * constant and lives as long as the program, so the references, pointers and span handed out never
 * dangle.
 */
#include "operations.hpp"

#include <array>

namespace sim {
namespace {

constexpr std::array<Operation, kOperationCount> kOperations{{
    {OperationId::kClusterMonitor, "/cluster/monitor", BodyForm::kEmpty, false},
    {OperationId::kClusterLookup, "/cluster/lookup", BodyForm::kEmpty, true},
    {OperationId::kClusterCount, "/cluster/count", BodyForm::kEmpty, false},
    {OperationId::kBrokerMonitor, "/broker/monitor", BodyForm::kBrokerFilter, true},
    {OperationId::kBrokerCount, "/broker/count", BodyForm::kEmpty, false},
    {OperationId::kBrokerLookup, "/broker/lookup", BodyForm::kBrokerFilter, true},
    {OperationId::kMessageCount, "/message/count", BodyForm::kBrokerFilter, true},
    {OperationId::kQueueCount, "/queue/count", BodyForm::kEmpty, true},
    {OperationId::kLinkLookup, "/link/lookup", BodyForm::kQueueFilter, true},
    {OperationId::kLinkCount, "/link/count", BodyForm::kEmpty, false},
    {OperationId::kResourceMonitor, "/resource/monitor", BodyForm::kQueueFilter, true},
    {OperationId::kSettingRead, "/setting/read", BodyForm::kSettingsQuery, false},
    {OperationId::kLicenseGetInfo, "/license/getInfo", BodyForm::kEmpty, false},
}};

// OperationOf uses the enum value as an index, so a row out of enum order would quietly yield
// another operation's path and body. This stops the build instead.
static_assert([] {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (static_cast<std::size_t>(kOperations[i].id) != i) return false;
  }
  return true;
}());

}  // namespace

std::span<const Operation> Operations() { return kOperations; }

const Operation& OperationOf(OperationId id) { return kOperations[static_cast<std::size_t>(id)]; }

// The match is exact: "/link/count/" and "/r/link/count" both find nothing, so a caller must strip
// any prefix or query first.
const Operation* FindOperation(std::string_view path) {
  for (const Operation& op : kOperations) {
    if (op.path == path) return &op;
  }
  return nullptr;
}

std::string_view ExpectedBody(BodyForm form) {
  switch (form) {
    case BodyForm::kEmpty:
      return "";
    case BodyForm::kBrokerFilter:
      return R"({"brokerName":[]})";
    case BodyForm::kQueueFilter:
      return R"({"queueName":[]})";
    case BodyForm::kSettingsQuery:
      return R"({"type":1})";
  }
  // Reached only by a value outside the enum, since the four forms return above.
  return "";
}

}  // namespace sim
