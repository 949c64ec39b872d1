/*
 * Checks what collectors describe before keeping them, and turns their samples into one sorted
 * result. Registration holds the registry lock exclusively; a gather holds it shared, just long
 * enough to copy the collector list. The blocking gather wraps the asynchronous one, and both run
 * through one routine where a shared countdown decides which caller finishes the sink and delivers
 * the result.
 */
#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>

#include "metrics/gather_sink.hpp"
#include "text/quote.hpp"

namespace metrics {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::string Braced(const std::vector<std::string>& names) {
  // The outer doubled braces are fmt's escape for literal ones: names a and b give "{a, b}".
  return fmt::format("{{{}}}", fmt::join(names, ", "));
}

struct DescCollector final : DescSink {
  std::vector<DescPtr> descs;
  void Send(const DescPtr& d) override { descs.push_back(d); }
};

}  // namespace

std::string ErrorText(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const std::string& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

sys::MaybeError Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return sys::Error{"cannot register a missing collector"};
  // Exclusive until Describe is done, so no gather sees a half-registered
  // collector.
  std::unique_lock lock(mutex_);
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return sys::Error{"the collector is already registered"};
  }

  DescCollector sink;
  // Runs under the exclusive lock, so Describe must not call back into this registry.
  collector->Describe(sink);

  std::unordered_map<std::string, Announced> added;
  std::unordered_set<const Desc*> seen;
  for (const DescPtr& desc : sink.descs) {
    if (!desc) return sys::Error{"the collector described a metric without a descriptor"};
    if (!seen.insert(desc.get()).second) continue;
    if (!desc->invalid.empty()) return sys::Error{desc->invalid};

    Announced candidate{desc->help, Sorted(desc->labelNames), collector.get()};
    // A name from an earlier registration is refused even when help and labels agree; only
    // descriptors of one collector may share a name.
    if (const auto it = announced_.find(desc->fqName); it != announced_.end()) {
      return sys::Error{"metric " + text::Quote(desc->fqName) +
                        " is already registered by another collector"};
    }
    // The first descriptor of a name stays as the reference for later ones. Label names were
    // sorted, so (a, b) and (b, a) agree.
    const auto [it, fresh] = added.try_emplace(desc->fqName, candidate);
    if (!fresh && (it->second.help != candidate.help ||
                   it->second.sortedLabelNames != candidate.sortedLabelNames)) {
      return sys::Error{fmt::format(
          "metric {} is described with help {} and label names {} but also with help {} and "
          "label names {}",
          text::Quote(desc->fqName), text::Quote(it->second.help),
          Braced(it->second.sortedLabelNames), text::Quote(candidate.help),
          Braced(candidate.sortedLabelNames))};
    }
  }

  // Every refusal returns above, before the registry changes. No added name exists in announced_,
  // so merge moves them all.
  announced_.merge(added);
  collectors_.push_back(std::move(collector));
  return std::nullopt;
}

void StartGatherFrom(std::vector<std::shared_ptr<Collector>> collectors,
                     const GatherContext& context, std::function<void(Gathered)> done) {
  struct Gathering {
    GatherSink sink;
    std::atomic<std::size_t> left = 0;
    std::function<void(Gathered)> done;
  };
  auto gathering = std::make_shared<Gathering>();
  gathering->done = std::move(done);
  // One more than the collectors: the last collector to end cannot finish
  // the gather while collections are still being started here.
  gathering->left = collectors.size() + 1;
  // Each copy shares ownership of the sink, keeping it alive until the last callback is gone. With
  // two collectors the count runs 3, 2, 1, 0, so each must call back exactly once; with none, the
  // call at the end finishes the gather at once.
  auto oneEnded = [gathering] {
    if (--gathering->left != 0) return;
    Gathered gathered;
    try {
      gathered = gathering->sink.Finish();
    } catch (const std::bad_alloc&) {
      // The samples are gone; the answer still comes, saying why.
      gathered = {};
      try {
        gathered.errors.emplace_back("out of memory");
      } catch (...) {
      }
    }
    gathering->done(std::move(gathered));
  };
  for (const auto& collector : collectors) {
    collector->StartCollect(gathering->sink, context, [collector, oneEnded] { oneEnded(); });
  }
  oneEnded();
}

void Registry::StartGather(const GatherContext& context, std::function<void(Gathered)> done) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mutex_);
    collectors = collectors_;
  }
  StartGatherFrom(std::move(collectors), context, std::move(done));
}

Gathered Registry::Gather(const GatherContext& context) const {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Gathered> result;
  StartGather(context, [&](Gathered gathered) {
    const std::lock_guard lock(mutex);
    result = std::move(gathered);
    // Notified under the lock, so the waiter cannot return and destroy `ended` during this call.
    ended.notify_all();
  });
  // Locked only after StartGather returns, because the callback may already have run on this
  // thread and taken the same mutex.
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace metrics
