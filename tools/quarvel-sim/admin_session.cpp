#include "admin_session.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <optional>

#include "http_limits.hpp"

namespace sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

// Room for a msg fault of the largest size, with its path and kind.
constexpr std::uint64_t kMaxAdminBodyBytes = kMaxFaultMsgBytes + 1024;

std::string FaultListing(const FaultTable& faults) {
  boost::json::array list;
  for (const std::string& rule : faults.Describe()) list.emplace_back(rule);
  return boost::json::serialize(boost::json::object{{"faults", std::move(list)}});
}

std::string ErrorJson(std::string_view text) {
  return boost::json::serialize(boost::json::object{{"error", text}});
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(asio::ip::tcp::socket socket, FaultTable& faults, RequestLog& log)
      : stream_(std::move(socket)), faults_(faults), log_(log) {}

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxAdminBodyBytes);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec == http::error::end_of_stream) return DoClose();
    if (ec) {
      // Parse errors get an answer; timeouts and resets do not.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        Reply(ec == http::error::body_limit ? 413 : 400, ErrorJson(ec.message()), false);
      }
      return;
    }
    const http::request<http::string_body>& request = parser_->get();
    const bool keepAlive = request.keep_alive();
    const std::string_view target = request.target();
    const http::verb method = request.method();
    if (target == "/faults") {
      if (method == http::verb::get) return Reply(200, FaultListing(faults_), keepAlive);
      if (method == http::verb::delete_) {
        faults_.Clear();
        return Reply(200, FaultListing(faults_), keepAlive);
      }
      if (method == http::verb::post) {
        Result<FaultRule> rule = ParseFaultRule(TrimLineEnd(request.body()));
        if (!rule) return Reply(400, ErrorJson(rule.error().text), keepAlive);
        fmt::print(stderr, "quarvel-sim: fault {}\n", TrimLineEnd(request.body()));
        faults_.Set(std::move(*rule));
        return Reply(200, FaultListing(faults_), keepAlive);
      }
    } else if (target == "/requests") {
      if (method == http::verb::get) return Reply(200, log_.ToJson(), keepAlive);
      if (method == http::verb::delete_) {
        log_.Clear();
        return Reply(200, "[]", keepAlive);
      }
    } else {
      return Reply(404, ErrorJson(fmt::format("no admin resource {}", target)), keepAlive);
    }
    return Reply(
        405, ErrorJson(fmt::format("method {} not allowed on {}", request.method_string(), target)),
        keepAlive);
  }

  void Reply(unsigned status, std::string body, bool keepAlive) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::server, "quarvel-sim");
    response_.set(http::field::content_type, "application/json");
    response_.body() = std::move(body);
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
                        if (ec) return;
                        if (!keepAlive) return self->DoClose();
                        self->DoRead();
                      });
  }

  void DoClose() {
    error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  FaultTable& faults_;
  RequestLog& log_;
};

}  // namespace

void StartAdminSession(asio::ip::tcp::socket socket, FaultTable& faults, RequestLog& log) {
  std::make_shared<AdminSession>(std::move(socket), faults, log)->Run();
}

}  // namespace sim
