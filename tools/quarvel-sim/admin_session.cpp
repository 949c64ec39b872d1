/*
 * Serves the admin endpoint, where a client lists, sets and clears the faults of a cluster and
 * reads or clears its request log, with JSON replies. A session reads one request, answers it and
 * reads the next only when the write is done, so its parser and response serve one exchange at a
 * time. Each pending handler holds a shared pointer to the session; when one returns without
 * starting another operation, the session and its socket go away. The cluster states are only
 * borrowed and must outlive the sessions.
 */
#include "admin_session.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "http_limits.hpp"

namespace sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

// Room for a msg fault of the largest size, with its path and kind.
constexpr std::uint64_t kMaxAdminBodyBytes = kMaxFaultMsgBytes + 1024;

std::string FaultListing(const FaultTable& faults) {
  boost::json::array list;
  for (const std::string& rule : faults.Describe()) list.emplace_back(rule);
  return boost::json::serialize(boost::json::object{{"faults", std::move(list)}});
}

// The serializer escapes quotes and control characters, which matters because `text` may quote
// parts of the request.
std::string ErrorJson(std::string_view text) {
  return boost::json::serialize(boost::json::object{{"error", text}});
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The cluster an admin request addresses, or why there is none.
struct Route {
  // Null means that no cluster was found; only then are `status` and `error` used for the reply.
  ClusterState* cluster = nullptr;
  unsigned status = 200;
  std::string error;
};

Route RouteTo(ClusterState& cluster) {
  Route route;
  route.cluster = &cluster;
  return route;
}

Route NoRoute(unsigned status, std::string error) {
  Route route;
  route.status = status;
  route.error = std::move(error);
  return route;
}

// `query` is what follows the '?' of the target, empty without one.
Route RouteQuery(std::string_view query, std::span<const std::unique_ptr<ClusterState>> clusters) {
  // Without a query the first cluster is meant, so the span must not be empty. "/faults?" counts
  // as having no query.
  if (query.empty()) return RouteTo(*clusters.front());
  constexpr std::string_view kKey = "cluster=";
  if (!query.starts_with(kKey)) {
    return NoRoute(400, fmt::format("unknown query {:?}; the one known is cluster=I", query));
  }
  const std::string_view digits = query.substr(kKey.size());
  unsigned number = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, number);
  // from_chars stops at the first character that is not a digit, so "2x" leaves `ptr` short of the
  // end and is refused. A number too large for unsigned sets `ec` and gets the same 400.
  if (digits.empty() || ec != std::errc() || ptr != end) {
    return NoRoute(400, fmt::format("cluster {:?} is not a number", digits));
  }
  // Zero has to be refused before the subtraction below, where it would wrap round. With three
  // clusters, 3 leads to index 2 and 4 gets a 404.
  if (number == 0 || number > clusters.size()) {
    return NoRoute(404,
                   fmt::format("no cluster {}; the clusters are 1 to {}", number, clusters.size()));
  }
  return RouteTo(*clusters[number - 1]);
}

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(asio::ip::tcp::socket socket,
               std::span<const std::unique_ptr<ClusterState>> clusters)
      : stream_(std::move(socket)), clusters_(clusters) {}

  // shared_from_this needs an owning shared pointer, so this cannot be done in the constructor.
  // Dispatching puts the first read on the same executor as the handlers that follow.
  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

 private:
  void DoRead() {
    // A parser takes a single message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxAdminBodyBytes);
    // Set once per request, so this limit covers the idle wait as well as reading the header and
    // body.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(ErrorCode ec) {
    if (ec == http::error::end_of_stream) return DoClose();
    if (ec) {
      // Parse errors get an answer; timeouts and resets do not.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        // The connection ends after this reply, since after a parse error the start of the next
        // request is unknown.
        Reply(ec == http::error::body_limit ? 413 : 400, ErrorJson(ec.message()), false);
      }
      return;
    }
    // The request and the views taken from it point into parser_. They stay valid until DoRead
    // replaces it, which happens only after the reply has been written.
    const http::request<http::string_body>& request = parser_->get();
    const bool keepAlive = request.keep_alive();
    const std::string_view target = request.target();
    const http::verb method = request.method();
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path != "/faults" && path != "/requests") {
      return Reply(404, ErrorJson(fmt::format("no admin resource {}", target)), keepAlive);
    }
    const Route route = RouteQuery(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
        clusters_);
    if (route.cluster == nullptr) return Reply(route.status, ErrorJson(route.error), keepAlive);
    ClusterState& cluster = *route.cluster;
    if (path == "/faults") {
      if (method == http::verb::get) return Reply(200, FaultListing(cluster.faults), keepAlive);
      if (method == http::verb::delete_) {
        cluster.faults.Clear();
        return Reply(200, FaultListing(cluster.faults), keepAlive);
      }
      if (method == http::verb::post) {
        // Parsing comes before any change, so a rule that is refused leaves the fault table as it
        // was.
        Result<FaultRule> rule = ParseFaultRule(TrimLineEnd(request.body()));
        if (!rule) return Reply(400, ErrorJson(rule.Error().text), keepAlive);
        fmt::print(stderr, "quarvel-sim: {}fault {}\n", cluster.logLabel,
                   TrimLineEnd(request.body()));
        cluster.faults.Set(std::move(*rule));
        return Reply(200, FaultListing(cluster.faults), keepAlive);
      }
    } else {
      if (method == http::verb::get) return Reply(200, cluster.log.ToJson(), keepAlive);
      if (method == http::verb::delete_) {
        cluster.log.Clear();
        return Reply(200, "[]", keepAlive);
      }
    }
    // Reached when the path is known but no branch took the method, such as POST on /requests.
    return Reply(
        405, ErrorJson(fmt::format("method {} not allowed on {}", request.method_string(), target)),
        keepAlive);
  }

  void Reply(unsigned status, std::string body, bool keepAlive) {
    // The response is a member because async_write uses it until the handler runs. Starting from
    // an empty one drops the headers and body of the previous reply.
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::server, "quarvel-sim");
    response_.set(http::field::content_type, "application/json");
    response_.body() = std::move(body);
    response_.keep_alive(keepAlive);
    // Derives Content-Length from the body, so the body must be in place by now.
    response_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](ErrorCode ec, std::size_t) {
                        if (ec) return;
                        if (!keepAlive) return self->DoClose();
                        self->DoRead();
                      });
  }

  void DoClose() {
    ErrorCode ec;
    // Tells the peer that no more data follows. An error is ignored because the peer may already
    // be gone; the socket itself closes with the session.
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::span<const std::unique_ptr<ClusterState>> clusters_;
};

}  // namespace

void StartAdminSession(asio::ip::tcp::socket socket,
                       std::span<const std::unique_ptr<ClusterState>> clusters) {
  // The temporary pointer ends with this statement; from then on the pending handlers alone keep
  // the session alive.
  std::make_shared<AdminSession>(std::move(socket), clusters)->Run();
}

}  // namespace sim
