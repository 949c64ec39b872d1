#include "http/server.hpp"

#include <sys/resource.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "http/server_context.hpp"

namespace http {

namespace asio = boost::asio;

namespace {

// Every connection holds a descriptor; the soft limit (often 1024) would cap
// connections long before memory does.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServeMux mux, ServerOptions options) : context(std::move(mux), options) {
    context.fatal = [this](std::string text) {
      {
        std::lock_guard lock(fatalMutex);
        if (fatalText.empty()) fatalText = std::move(text);
      }
      io.stop();
    };
  }

  ~Impl() {
    io.stop();
    // Blocking handlers still refer to the context; let them finish first.
    context.pool.Stop();
  }

  // Declared first so that it is destroyed last: sockets and pending
  // operations must go before their io_context.
  asio::io_context io;
  detail::ServerContext context;
  std::shared_ptr<detail::Listener> listener;
  std::mutex fatalMutex;
  std::string fatalText;
};

Server::Server(ServeMux mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(mux), options)) {}

Server::~Server() = default;

sys::MaybeError Server::Listen(std::string_view address) {
  raiseOpenFileLimit();
  auto resolved = detail::ResolveListenAddress(address.empty() ? ":http" : address);
  if (auto* error = std::get_if<sys::Error>(&resolved)) return std::move(*error);

  asio::ip::tcp::acceptor acceptor(asio::make_strand(impl_->io));
  if (auto error = detail::OpenAcceptor(acceptor, std::get<detail::ListenTarget>(resolved))) {
    return error;
  }
  impl_->listener =
      std::make_shared<detail::Listener>(impl_->io, std::move(acceptor), impl_->context);
  return std::nullopt;
}

std::uint16_t Server::LocalPort() const { return impl_->listener ? impl_->listener->Port() : 0; }

std::string Server::Run() {
  if (!impl_->listener) return "http: Server is not listening";
  impl_->context.note = onNote;
  impl_->listener->Run();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->context.options.ioThreads; ++i) {
    threads.emplace_back([this] { impl_->io.run(); });
  }
  impl_->io.run();
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(impl_->fatalMutex);
  return impl_->fatalText;
}

void Server::Shutdown() { impl_->io.stop(); }

}  // namespace http
