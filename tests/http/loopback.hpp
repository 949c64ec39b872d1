// A server on a loopback port and a plain client for it, shared by the tests
// that talk to a server through real sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server.hpp"
#include "http/web_config_source.hpp"
#include "sys/thread_pool.hpp"

namespace loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string kLanding = "<html><head><title>t</title></head><body></body></html>";

// A door a blocking handler waits at until the test opens it.
class Gate {
 public:
  void WaitOpen() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void WaitForVisitors(int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Threads for the tests' handlers that block; more than any test holds at once.
inline sys::ThreadPool& TestWorkers() {
  static sys::ThreadPool pool({.threads = 16});
  return pool;
}

// A handler that blocks, run on the threads of `pool`: busy threads make the
// request wait its turn, and beyond the pool's bound it gets 503.
inline http::AsyncHandler OnPool(sys::ThreadPool& pool, http::Handler handler) {
  return
      [&pool, handler = std::move(handler)](const http::Request& request, http::Respond respond) {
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
        http::Response busy{503, {}, "503 Service Unavailable"};
        busy.headers.Set("Content-Type", "text/plain; charset=utf-8");
        respond(std::move(busy));
      };
}

// A metrics-like blocking handler that echoes the raw query, and a fixed page
// on "/".
inline http::ServeMux echoMux(const std::string& metricsPath, Gate* gate = nullptr) {
  http::ServeMux mux;
  mux.HandleAsync(
      metricsPath, loopback::OnPool(loopback::TestWorkers(), [gate](const http::Request& request) {
        if (gate != nullptr) gate->WaitOpen();
        http::Response response;
        response.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        response.body = "metrics " + request.rawQuery;
        return response;
      }));
  mux.Handle("/", [](const http::Request&) { return http::Response{200, {}, kLanding}; });
  return mux;
}

// A server on an ephemeral loopback port, serving on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(http::ServeMux mux, http::ServerOptions options = {},
                         std::shared_ptr<http::WebConfigSource> webConfig = nullptr)
      : server_(std::move(mux), options) {
    if (webConfig) server_.UseWebConfig(std::move(webConfig));
    server_.onNote = [this](std::string_view note) {
      std::lock_guard lock(mutex_);
      notes_.emplace_back(note);
    };
    server_.onFailure = [this](std::string_view failure) {
      std::lock_guard lock(mutex_);
      failures_.emplace_back(failure);
      failed_.notify_all();
    };
    auto error = server_.Listen("127.0.0.1:0");
    EXPECT_FALSE(error.has_value()) << error->text;
    thread_ = std::thread([this] { server_.Run(); });
  }
  ~RunningServer() {
    server_.Shutdown();
    thread_.join();
  }
  std::uint16_t Port() const { return server_.LocalPort(); }
  std::uint64_t TlsHandshakes() const { return server_.TlsHandshakes(); }
  std::size_t WaitingAnswerBytes() const { return server_.WaitingAnswerBytes(); }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // A failure may be reported just after the client has seen its effect.
  std::vector<std::string> WaitForFailures(std::size_t count) {
    std::unique_lock lock(mutex_);
    failed_.wait(lock, [&] { return failures_.size() >= count; });
    return failures_;
  }

 private:
  http::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
  std::vector<std::string> failures_;
  std::condition_variable failed_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class Client {
 public:
  explicit Client(std::uint16_t port, asio::ip::address address = asio::ip::address_v4::loopback())
      : socket_(io_) {
    socket_.connect(tcp::endpoint(address, port));
  }

  // A client that takes what the server sends slowly: its receive window
  // stays a few KiB wide however much waits for it.
  struct SlowReader {};
  Client(std::uint16_t port, SlowReader) : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // A small send buffer makes a write wait until the server has read most
  // of what came before it.
  void LimitSendBuffer(int bytes) {
    socket_.set_option(asio::socket_base::send_buffer_size(bytes));
  }

  // A server that refuses a request may stop reading it: the write fails,
  // and what the server answered is still there to read.
  void Send(const std::string& raw) { TrySend(raw); }

  // False once the server has closed the connection.
  bool TrySend(const std::string& raw) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
    return !ec;
  }

  void SendRequest(const std::string& method, const std::string& target,
                   const std::string& extraHeaders = "") {
    Send(method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n");
  }

  Reply Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(16 << 20);
    beast::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    Reply reply;
    if (ec) {
      ADD_FAILURE() << "reading reply: " << ec.message();
      return reply;
    }
    auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    return reply;
  }

  Reply Request(const std::string& method, const std::string& target,
                const std::string& extraHeaders = "") {
    SendRequest(method, target, extraHeaders);
    return Read(method == "HEAD");
  }

  // Whether the server has sent anything at all; waits at most `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    if (buffer_.size() > 0) return true;
    socket_.non_blocking(true);
    const auto end = std::chrono::steady_clock::now() + wait;
    char byte;
    beast::error_code ec;
    for (;;) {
      const auto n = socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      if (ec != asio::error::would_block || std::chrono::steady_clock::now() >= end) {
        socket_.non_blocking(false);
        return n > 0 || (ec && ec != asio::error::would_block);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Every byte the server sends until it closes the connection, unparsed.
  std::string ReadUntilClosed() {
    std::string raw(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    beast::error_code ec;
    char chunk[4096];
    while (!ec) raw.append(chunk, socket_.read_some(asio::buffer(chunk), ec));
    return raw;
  }

  // True when the server has closed its side and sent nothing more. Waits
  // for either; leaves anything that did come for the next Read.
  bool PeerClosed() {
    if (buffer_.size() > 0) return false;
    char byte;
    beast::error_code ec;
    socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

}  // namespace loopback
