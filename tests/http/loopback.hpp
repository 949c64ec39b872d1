// A server on a loopback port and a plain client for it, shared by the tests
// that talk to a server through real sockets.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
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

namespace loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A server on an ephemeral loopback port, serving on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(http::ServeMux mux, http::ServerOptions options = {})
      : server_(std::move(mux), options) {
    server_.onNote = [this](std::string_view note) {
      std::lock_guard lock(mutex_);
      notes_.emplace_back(note);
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
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  http::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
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

  void Send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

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

  // True when the server has closed its side and sent nothing more.
  bool PeerClosed() {
    if (buffer_.size() > 0) return false;
    char byte;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

}  // namespace loopback
