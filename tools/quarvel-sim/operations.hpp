#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace sim {

// The four request bodies the management API accepts, byte for byte.
enum class BodyForm { kEmpty, kBrokerFilter, kQueueFilter, kSettingsQuery };

enum class OperationId {
  kClusterMonitor,
  kClusterLookup,
  kClusterCount,
  kBrokerMonitor,
  kBrokerCount,
  kBrokerLookup,
  kMessageCount,
  kQueueCount,
  kLinkLookup,
  kLinkCount,
  kResourceMonitor,
  kSettingRead,
  kLicenseGetInfo,
};

inline constexpr std::size_t kOperationCount = 13;

struct Operation {
  OperationId id;
  std::string_view path;
  BodyForm body;
  // Whether `data` is an array of records rather than one record.
  bool dataIsList;
};

// The thirteen operations in a fixed order; index == static_cast<size_t>(id).
std::span<const Operation> Operations();
const Operation& OperationOf(OperationId id);

// The operation served on `path`, or nullptr when there is none.
const Operation* FindOperation(std::string_view path);

// The exact request body an operation expects.
std::string_view ExpectedBody(BodyForm form);

// Redirect faults send clients to this prefix + the operation's path, which
// serves the same operation.
inline constexpr std::string_view kRedirectPrefix = "/r";

// The envelope's msg that tells a client the call succeeded.
inline constexpr std::string_view kSuccessText = "\xE6\x88\x90\xE5\x8A\x9F";

}  // namespace sim
