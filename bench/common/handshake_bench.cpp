// CPU that the management API calls of one scrape cost the exporter against
// quarvel-sim, most of it TLS handshakes: the thirteen calls as a scrape
// makes them (all at once on the engine's I/O threads), and the same thirteen
// one after another, which is what the handshakes alone cost. Each with full
// handshakes and with the sessions the simulator hands out resumed.
//
//   build/release/bench/common/common_handshake_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"
#include "common/exchange.hpp"
#include "common/request.hpp"

extern char** environ;

namespace {

constexpr int kCalls = 13;

// quarvel-sim on a free loopback port with a small cluster, for the whole run.
class Sim {
 public:
  explicit Sim(bool sessionTickets) {
    char dir[] = "/tmp/qe-handshake-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    caFile_ = std::string(dir) + "/ca.pem";
    std::vector<std::string> args{QE_SIM_PATH, "--listen",  "127.0.0.1:0", "--ca-file", caFile_,
                                  "--static",  "--brokers", "3",           "--queues",  "20"};
    if (sessionTickets) args.emplace_back("--session-tickets");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&pid_, QE_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (lines != nullptr && fgets(line, sizeof line, lines) != nullptr) {
      std::string text(line);
      if (text.rfind("listening on ", 0) == 0) {
        address_ = text.substr(text.rfind(' ') + 1);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
          address_.pop_back();
        }
        break;
      }
    }
    // The simulator keeps writing now and then; its output is not needed.
    if (lines != nullptr) fclose(lines);
  }
  ~Sim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& CaFile() const { return caFile_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string caFile_;
  std::string address_;
};

// Stopped when the benchmark ends.
Sim& SimWith(bool sessionTickets) {
  if (sessionTickets) {
    static Sim resuming(true);
    return resuming;
  }
  static Sim full(false);
  return full;
}

class DiscardedBody : public common::ReplyBody {
 public:
  void Begin(std::optional<std::uint64_t>) override {}
  sys::MaybeError Append(std::string_view) override { return std::nullopt; }
};

common::CallEngine& Engine() {
  static common::CallEngine engine;
  return engine;
}

// The client of one simulator, made once with the simulator's CA as its
// roots. It keeps the sessions it is handed for the whole run, so every
// benchmark's first round makes full handshakes and later ones resume when
// the simulator hands out tickets.
const common::Client* ClientFor(benchmark::State& state, const Sim& sim) {
  if (sim.Address().empty()) {
    state.SkipWithError("quarvel-sim did not start");
    return nullptr;
  }
  static std::vector<std::pair<const Sim*, std::unique_ptr<common::Client>>> clients;
  for (const auto& [made, client] : clients) {
    if (made == &sim) return client.get();
  }
  common::GlobalInit();
  setenv("SSL_CERT_FILE", sim.CaFile().c_str(), 1);
  const std::size_t colon = sim.Address().rfind(':');
  common::ClientSettings settings;
  settings.Host = sim.Address().substr(0, colon);
  settings.Port = sim.Address().substr(colon + 1);
  auto client = std::make_unique<common::Client>(Engine(), settings);
  unsetenv("SSL_CERT_FILE");
  clients.emplace_back(&sim, std::move(client));
  return clients.back().second.get();
}

// Full handshakes (tickets:0) and resumed ones (tickets:1), in the whole
// process's CPU: the calls run on the engine's I/O threads.
void WithAndWithoutTickets(benchmark::internal::Benchmark* b) {
  b->ArgName("tickets")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
  b->MeasureProcessCPUTime()->UseRealTime();
}

void BM_ThirteenCallsAtOnce(benchmark::State& state) {
  const common::Client* client = ClientFor(state, SimWith(state.range(0) != 0));
  if (client == nullptr) return;
  const std::vector<common::CallRequest> calls(kCalls, {"/cluster/monitor", ""});
  for (auto _ : state) {
    common::RunCalls(*client, calls, {}, [&](std::size_t, common::CallResult&& result) {
      if (result.error) state.SkipWithError(result.error->text.c_str());
    });
  }
}
BENCHMARK(BM_ThirteenCallsAtOnce)->Apply(WithAndWithoutTickets);

void BM_ThirteenCallsOneAfterAnother(benchmark::State& state) {
  const common::Client* client = ClientFor(state, SimWith(state.range(0) != 0));
  if (client == nullptr) return;
  common::Request request;
  if (client->NewRequest("/cluster/monitor", "", request)) {
    state.SkipWithError("no request");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      common::ExchangeLimits limits;
      limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      limits.maxWireBodyBytes = 1 << 20;
      std::promise<common::ExchangeOutcome> ended;
      common::StartExchange(
          client->Engine(), client->Trust(), request, limits, std::make_shared<DiscardedBody>(),
          [&ended](common::ExchangeOutcome outcome) { ended.set_value(std::move(outcome)); });
      const common::ExchangeOutcome outcome = ended.get_future().get();
      if (outcome.error) {
        state.SkipWithError(outcome.error->text.c_str());
      }
    }
  }
}
BENCHMARK(BM_ThirteenCallsOneAfterAnother)->Apply(WithAndWithoutTickets);

}  // namespace
