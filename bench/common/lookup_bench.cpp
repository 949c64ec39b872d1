// Name lookups while one owner's names go to a DNS server that never
// answers: how long a hosts-file name and a name DNS answers take for
// another owner meanwhile, and how many queries are still sent after every
// caller of the silent names gave up.
//
//   lookup_bench [port [silent-names [give-up-ms [watch-s]]]]
//
// The DNS peer listens on 127.0.0.1:<port> (0: any free port) and the
// lookups ask it; query timeouts and tries are the system's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "common/call_engine.hpp"
#include "dns_peer.hpp"

using Clock = std::chrono::steady_clock;
namespace {
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

int main(int argc, char** argv) {
  const std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  const int silentNames = argc > 2 ? std::atoi(argv[2]) : 64;
  const auto giveUp = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 2000);
  const auto watch = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 20);
  common::testpeer::DnsPeer dns("answered.test", port);
  common::CallEngine::Options options;
  options.lookups.servers = dns.Address();
  common::CallEngine engine(options);
  const int firstOwner = 0;
  const int secondOwner = 0;
  // The cost of one lookup, one after another: of a name the hosts file
  // holds, and of one DNS answers.
  for (const char* name : {"localhost", "one.answered.test"}) {
    constexpr int kRounds = 2000;
    std::mutex m;
    std::condition_variable c;
    const std::clock_t cpuStart = std::clock();
    const Clock::time_point wallStart = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      bool answered = false;
      engine.Lookups().Find(name, {&secondOwner, Clock::now() + std::chrono::seconds(10)},
                            [&](const sys::MaybeError&, const common::Resolver::Addresses&) {
                              const std::lock_guard l(m);
                              answered = true;
                              c.notify_all();
                            });
      std::unique_lock l(m);
      c.wait(l, [&] { return answered; });
    }
    std::printf(
        "%s, one at a time: %.1f us wall, %.1f us CPU each\n", name,
        std::chrono::duration<double, std::micro>(Clock::now() - wallStart).count() / kRounds,
        1e6 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / kRounds);
  }
  std::mutex mutex;
  std::condition_variable cv;
  int aDone = 0, bDone = 0, aTooMany = 0;
  Clock::time_point lastA{};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + giveUp;
  for (int i = 0; i < silentNames; ++i) {
    engine.Lookups().Find("n" + std::to_string(i) + ".silent.test", {&firstOwner, deadline},
                          [&](const sys::MaybeError& e, const common::Resolver::Addresses&) {
                            const std::lock_guard l(mutex);
                            ++aDone;
                            if (e && e->text.find("too many") != std::string::npos) ++aTooMany;
                            lastA = Clock::now();
                            cv.notify_all();
                          });
  }
  for (const char* name : {"localhost", "b.answered.test"}) {
    const Clock::time_point asked = Clock::now();
    engine.Lookups().Find(
        name, {&secondOwner, asked + watch},
        [&, asked, name](const sys::MaybeError& e, const common::Resolver::Addresses& a) {
          std::printf("%-16s %8.1f ms  %s\n", name, Ms(Clock::now() - asked),
                      e ? e->text.c_str() : a.front().to_string().c_str());
          const std::lock_guard l(mutex);
          ++bDone;
          cv.notify_all();
        });
  }
  std::unique_lock lock(mutex);
  cv.wait_until(lock, start + watch, [&] { return bDone == 2 && aDone == silentNames; });
  if (bDone < 2)
    std::printf("second owner: %d of 2 answered within %lld s\n", bDone,
                static_cast<long long>(watch.count()));
  lock.unlock();
  std::this_thread::sleep_until(start + watch);
  lock.lock();
  std::printf("first owner: %d of %d lookups ended (%d refused at once), last at %.0f ms\n", aDone,
              silentNames, aTooMany, aDone ? Ms(lastA - start) : 0.0);
  std::printf(
      "queries swallowed: %zu in all, %zu after the callers' deadline (%lld ms), "
      "watched for %lld s\n",
      dns.Swallowed(), dns.SwallowedSince(deadline), static_cast<long long>(giveUp.count()),
      static_cast<long long>(watch.count()));
  std::fflush(stdout);
  std::_Exit(0);
}
