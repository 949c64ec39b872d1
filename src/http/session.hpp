#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/discard_body.hpp"
#include "http/server_context.hpp"
#include "http/web_config_source.hpp"

namespace http::detail {

// Starts serving a connection just accepted: with the web configuration's
// settings for it when the server has a source, plain HTTP otherwise. A
// connection the source has no settings for is closed at once.
void StartSession(boost::asio::ip::tcp::socket socket, ServerContext& context);

// One connection: reads a request, answers it, and reads the next until the
// client, the protocol or a time limit ends the connection. Runs on its own
// strand; an asynchronous handler's answer is posted back to it. Counted in the
// context's connections for as long as it lives. `Stream` is the plain TCP
// stream or a TLS stream over it; the TLS one shakes hands first and says
// goodbye last, and everything in between is the same for both.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // `settings` is null without a web configuration; a TLS session needs
  // settings with a TLS context. The session holds them for its whole life.
  Session(boost::asio::ip::tcp::socket socket, ServerContext& context,
          std::shared_ptr<const ServingSettings> settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void Run();

 private:
  // The answer of an asynchronous request, however it comes.
  class PendingAnswer;

  void Start();
  void OnHandshake(boost::beast::error_code ec);
  void DoRead();
  void OnFirstBytes(boost::beast::error_code ec, std::size_t bytes);
  void ReadRequest();
  void ReadHeaderPart();
  void OnHeaderPart(boost::beast::error_code ec, std::size_t bytes);
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  void Handle(Request request);
  void CheckCredentials(Request request);
  void Serve(Request request);
  // Sends the handler's answer, or a 500 when it failed with `why`.
  void Deliver(std::optional<Response> response, const std::string& why);
  void Send(Response response);
  void SendProtocolError(int status);
  void SendUnauthorized();
  // Counts `bytes` among the answers waiting for their clients; false when
  // they do not fit.
  bool HoldAnswerBytes(std::size_t bytes);
  void ReleaseAnswerBytes();
  void OnWrite(bool close, boost::beast::error_code ec, std::size_t bytes);
  void DoClose();
  void Linger();
  void DrainSome();
  void Fail(boost::beast::error_code ec, const char* what);
  void Abandon(const std::string& why);
  boost::beast::tcp_stream& Tcp();
  std::string Remote();

  Stream stream_;
  ServerContext& context_;
  const std::shared_ptr<const ServingSettings> settings_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<DiscardBody>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  std::size_t headerBytes_ = 0;      // of the request being read, as far as parsed
  std::size_t heldAnswerBytes_ = 0;  // of response_, counted in the context
  std::size_t lingerLeft_ = 0;       // of the client's bytes still dropped while closing
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
};

using PlainSession = Session<boost::beast::tcp_stream>;
using TlsSession = Session<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace http::detail
