#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster_model.hpp"
#include "fault.hpp"
#include "operations.hpp"

namespace sim {

struct IncomingRequest {
  std::string_view method;
  std::string_view target;
  // nullptr when the request carries no Authorization header.
  const std::string_view* authorization = nullptr;
  std::string_view body;
};

enum class Delivery {
  kNormal,
  kHang,          // never answer; keep the connection until the client leaves
  kCloseMidBody,  // headers with the full length, half the body, then close
};

struct ReplyPlan {
  unsigned status = 200;
  std::shared_ptr<const std::string> body;
  std::string location;  // a redirect's target, empty otherwise
  bool gzip = false;     // body is already gzip-encoded
  std::chrono::milliseconds delay{0};
  Delivery delivery = Delivery::kNormal;
  // Why the request was refused; empty for answered requests.
  std::string refusal;
};

// Decides the reply to one API request: the request checks, the cluster
// model's reply and the fault of the operation. Safe for concurrent use.
class Responder {
 public:
  Responder(ClusterModel model, bool isStatic, std::string token, const FaultTable& faults);

  ReplyPlan Plan(const IncomingRequest& request);

 private:
  std::shared_ptr<const std::string> PlainReply(OperationId op);
  std::uint64_t NextTick(OperationId op);

  ClusterModel model_;
  bool isStatic_;
  std::string expectedAuthorization_;
  const FaultTable& faults_;
  std::array<std::atomic<std::uint64_t>, kOperationCount> ticks_{};
  // With --static every plain reply is built once.
  std::array<std::once_flag, kOperationCount> cacheOnce_;
  std::array<std::shared_ptr<const std::string>, kOperationCount> cache_;
};

}  // namespace sim
