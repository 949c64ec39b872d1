/*
 * Turns a blocking handler into an asynchronous one whose answer comes from a pool task, or is a
 * 503 at once when the pool does not accept the task.
 */
#include <exception>
#include <utility>

#include "http/message.hpp"

namespace http {

AsyncHandler OnPool(sys::ThreadPool& pool, Handler handler) {
  return [&pool, handler = std::move(handler)](const Request& request, Respond respond) {
    // The task owns copies because the caller's request may be gone before it runs.
    auto submitted = pool.Submit([handler, request, respond] {
      try {
        respond(handler(request));
      } catch (const std::exception& e) {
        respond.Fail(e.what());
      } catch (...) {
        respond.Fail("unknown exception");
      }
    });
    if (submitted == sys::ThreadPool::Admission::kAccepted) return;
    Response busy;
    busy.status = 503;
    busy.headers.Set("Content-Type", "text/plain; charset=utf-8");
    busy.body = "503 Service Unavailable";
    respond(std::move(busy));
  };
}

}  // namespace http
