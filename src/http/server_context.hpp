#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/serve_mux.hpp"
#include "http/server.hpp"
#include "http/web_config_source.hpp"
#include "sys/thread_pool.hpp"

namespace http::detail {

// What every connection of one server shares. It outlives every session that
// still runs, so sessions refer to it by plain reference.
struct ServerContext {
  ServerContext(ServeMux serveMux, ServerOptions serverOptions)
      : mux(std::move(serveMux)), options(serverOptions) {}

  ServeMux mux;
  ServerOptions options;
  // Asynchronous requests not answered yet.
  std::atomic<std::size_t> asyncInFlight = 0;
  // Answer bytes sent, not yet taken by the clients (ServerOptions).
  std::atomic<std::size_t> waitingAnswerBytes = 0;
  // Made with the web configuration; apart from everything else, so that
  // clients with wrong passwords can neither take the places of other
  // requests nor more cores than this allows.
  std::unique_ptr<sys::ThreadPool> credentialChecks;
  std::shared_ptr<WebConfigSource> webConfig;  // null: plain HTTP for everyone
  std::atomic<std::uint64_t> tlsHandshakes = 0;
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
