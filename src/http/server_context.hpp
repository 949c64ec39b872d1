#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace http::detail {

// What every connection of one server shares. It outlives every session that
// still runs, so sessions refer to it by plain reference.
struct ServerContext {
  ServerContext(ServeMux serveMux, ServerOptions serverOptions)
      : mux(std::move(serveMux)), options(serverOptions), pool(serverOptions.maxBlockingRequests) {}

  ServeMux mux;
  ServerOptions options;
  WorkerPool pool;
  std::atomic<std::size_t> connections = 0;
  std::function<void(std::string_view)> note;
  std::function<void(std::string_view)> failure;
  std::function<void(std::string)> fatal;

  void Note(std::string_view text) const {
    if (note) note(text);
  }
  void Failure(std::string_view text) const {
    if (failure) failure(text);
  }
};

}  // namespace http::detail
