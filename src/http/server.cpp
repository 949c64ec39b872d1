#include "http/server.hpp"

#include <sys/resource.h>

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "http/server_context.hpp"
#include "sys/run_guarded.hpp"

namespace http {

namespace asio = boost::asio;

namespace {

// Every connection holds a descriptor; the soft limit (often 1024) would cap
// connections long before memory does.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// An exception that escapes a completion handler unwinds that handler, which
// releases the connection it belonged to; the other connections and the
// io_context itself are untouched, so running on is safe.
void RunIo(asio::io_context& io, const detail::ServerContext& context) {
  auto report = [&context](std::string_view what) {
    context.Failure("http: connection dropped after a failure: " + std::string(what));
  };
  while (!sys::RunGuarded([&io] { io.run(); }, report)) {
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
    // Credential checks still refer to the context; let them finish first.
    if (context.credentialChecks) context.credentialChecks->Stop();
  }

  // Sessions refer to the context until the last of them is gone, and
  // sessions still waiting on an operation are only released when the
  // io_context is destroyed: the context outlives it.
  detail::ServerContext context;
  asio::io_context io;
  std::shared_ptr<detail::Listener> listener;
  std::mutex fatalMutex;
  std::string fatalText;
};

Server::Server(ServeMux mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(mux), options)) {}

Server::~Server() = default;

sys::MaybeError Server::Listen(std::string_view address) {
  RaiseOpenFileLimit();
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

void Server::UseWebConfig(std::shared_ptr<WebConfigSource> source) {
  auto& context = impl_->context;
  context.webConfig = std::move(source);
  if (context.webConfig && !context.credentialChecks) {
    const std::size_t checks = std::max<std::size_t>(context.options.maxCredentialChecks, 1);
    context.credentialChecks =
        std::make_unique<sys::ThreadPool>(sys::ThreadPool::Options{checks, 0, checks});
    context.credentialChecks->onTaskFailure = [&context](std::string_view what) {
      context.Failure(std::string("http: credentials check failed: ") + std::string(what));
    };
  }
}

std::size_t Server::WaitingAnswerBytes() const { return impl_->context.waitingAnswerBytes.load(); }

std::uint64_t Server::TlsHandshakes() const { return impl_->context.tlsHandshakes.load(); }

std::uint16_t Server::LocalPort() const { return impl_->listener ? impl_->listener->Port() : 0; }

std::string Server::Run() {
  if (!impl_->listener) return "http: Server is not listening";
  auto& context = impl_->context;
  context.note = onNote;
  context.failure = onFailure;
  impl_->listener->Run();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < context.options.ioThreads; ++i) {
    threads.emplace_back([this] { RunIo(impl_->io, impl_->context); });
  }
  RunIo(impl_->io, context);
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(impl_->fatalMutex);
  return impl_->fatalText;
}

void Server::Shutdown() { impl_->io.stop(); }

}  // namespace http
