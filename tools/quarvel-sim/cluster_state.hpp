#pragma once

#include <string>
#include <utility>

#include "cluster_model.hpp"
#include "fault.hpp"
#include "request_log.hpp"
#include "responder.hpp"

namespace sim {

// One cluster the simulator serves: its replies, the faults in force on it
// and the requests it received. Neither copied nor moved: sessions hold
// references to it for as long as the process runs.
struct ClusterState {
  ClusterState(unsigned number, std::string logLabel, ClusterModel model, bool isStatic,
               std::string token)
      : number(number),
        logLabel(std::move(logLabel)),
        responder(std::move(model), isStatic, std::move(token), faults) {}
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  const unsigned number;  // from 1
  // Starts this cluster's lines on standard error: empty when it is the only
  // cluster, "cluster I: " otherwise.
  const std::string logLabel;
  FaultTable faults;
  RequestLog log;
  Responder responder;  // reads `faults`, declared before it
};

}  // namespace sim
