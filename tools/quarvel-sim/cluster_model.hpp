#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "operations.hpp"
#include "result.hpp"

namespace sim {

// The size and variant of the simulated cluster.
struct ClusterShape {
  std::int64_t brokers = 3;
  std::int64_t queues = 20;
  std::int64_t links = 30;
  std::int64_t nodes = 3;
  std::uint64_t variant = 1;
  // Which of the simulator's clusters this is, from 1. The first names its
  // brokers, queues and nodes plainly; cluster I > 1 starts every such name
  // with "cI-" and calls itself quarvel-sim-I, so that a client can tell from
  // any reply which cluster answered.
  std::uint32_t cluster = 1;
};

// Checks that the counts are within what the simulator can serve and that
// links have brokers and queues to point at.
Result<ClusterShape> ValidateShape(ClusterShape shape);

// How one reply departs from the plain success reply.
struct ReplyStyle {
  std::string_view msg = kSuccessText;
  // Every element of a list reply appears twice, back to back.
  bool duplicate = false;
};

// The licence of every simulated cluster expires this many days after a fixed
// reference date, so replies never depend on the day the simulator runs.
inline constexpr int kLicenceDaysAfterReference = 90;

// A deterministic cluster: every name, address and port is a function of the
// shape alone, and every count or flow a function of the shape and the
// request number `tick`, so equal inputs give byte-identical replies.
class ClusterModel {
 public:
  explicit ClusterModel(ClusterShape shape);

  const ClusterShape& Shape() const { return shape_; }
  // What the names of brokers, queues and nodes start with: empty for the
  // first cluster, "cI-" for cluster I.
  std::string_view NamePrefix() const { return namePrefix_; }
  // The clusterName of the settings reply.
  std::string_view ClusterName() const { return clusterName_; }

  // The whole reply body (envelope and data) for request number `tick`.
  std::string Render(OperationId op, std::uint64_t tick, const ReplyStyle& style = {}) const;

  // The same, appended to `out`.
  void RenderTo(std::string& out, OperationId op, std::uint64_t tick,
                const ReplyStyle& style = {}) const;

  // The licence expiry as the cluster reports it, e.g. "2027-03-22 00:00:00".
  static std::string LicenceExpiry();

 private:
  ClusterShape shape_;
  std::string namePrefix_;
  std::string clusterName_;
  // Links per queue type (send, local, route), fixed by the shape.
  std::int64_t sendLinks_ = 0;
  std::int64_t localLinks_ = 0;
  std::int64_t routeLinks_ = 0;
};

// An envelope without data, for replies that refuse a request.
std::string ErrorEnvelope(int status, std::string_view msg);

}  // namespace sim
