// Lines per second into the rotating log file, and what a call filtered out
// by the level costs. Every allocation in the process is counted, so the
// filtered call can show that it builds nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "logger/base_time.hpp"
#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct FakeError {
  std::string text;
};

// One directory and one logger for the whole run, shared by the threads of a
// multi-threaded benchmark.
struct FileLogger {
  std::string dir;
  std::shared_ptr<logger::RotatingWriter> writer;
  logger::Logger log;

  FileLogger() : dir(MakeDir()), writer(MakeWriter(dir)), log(writer) {
    log.AddHook(std::make_shared<logger::DefaultFieldHook>("quarvel_exporter"));
  }
  ~FileLogger() {
    writer->RunPendingWork();
    std::filesystem::remove_all(dir);
  }

  static std::string MakeDir() {
    char name[] = "/tmp/qe_logger_bench_XXXXXX";
    return ::mkdtemp(name);
  }
  static std::shared_ptr<logger::RotatingWriter> MakeWriter(const std::string& dir) {
    logger::RotationOptions options;
    options.linkName = dir + "/quarvel_exporter.log";
    options.clock = [] { return logger::BaseTime{}.Now(); };
    return logger::RotatingWriter::Create(options.linkName + ".%Y%m%d%H", options).writer;
  }
};

FileLogger& Shared() {
  static FileLogger* shared = new FileLogger();
  return *shared;
}

void BM_InfoLineToRotatingFile(benchmark::State& state) {
  logger::Logger& log = Shared().log;
  for (auto _ : state) {
    log.LogFormat(logger::Level::kInfo, "start call scrapeFnc: %s", "ClusterRelated");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineToRotatingFile)->Threads(1)->Threads(8)->UseRealTime();

// The same line laid out and handed to an output that drops it: the cost of
// the logger itself without the write system call.
void BM_InfoLineToNullOutput(benchmark::State& state) {
  struct NullOutput final : logger::Output {
    sys::MaybeError Write(std::string_view line) override {
      benchmark::DoNotOptimize(line.data());
      return std::nullopt;
    }
  };
  logger::Logger log(std::make_shared<NullOutput>());
  log.AddHook(std::make_shared<logger::DefaultFieldHook>("quarvel_exporter"));
  for (auto _ : state) {
    log.LogFormat(logger::Level::kInfo, "start call scrapeFnc: %s", "ClusterRelated");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineToNullOutput);

void BM_FilteredCall(benchmark::State& state) {
  logger::Logger log;  // standard error, never reached
  log.SetLevel("error");
  const FakeError error{"connection refused"};
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    log.LogPrint(logger::Level::kDebug, "ClusterRelated", " success: ", 42, error);
    log.LogFormat(logger::Level::kInfo, "start call scrapeFnc: %s", "ClusterRelated");
  }
  const std::uint64_t made = allocations.load() - before;
  state.counters["allocations_per_call"] =
      static_cast<double>(made) / static_cast<double>(2 * state.iterations());
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_FilteredCall);

}  // namespace
