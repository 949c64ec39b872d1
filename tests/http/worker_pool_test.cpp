#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using http::detail::WorkerPool;
using Admission = WorkerPool::Admission;

TEST(WorkerPool, RefusesBeyondItsBoundAndHasRoomAgainWhenThenRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> bothStarted[2];
  std::promise<Admission> fromThen;
  WorkerPool pool(2);  // declared last: its threads end before what they use
  for (int i = 0; i < 2; ++i) {
    auto then = [&, i] {
      if (i == 0) fromThen.set_value(pool.Submit([] {}));
    };
    ASSERT_EQ(pool.Submit(
                  [&, i] {
                    bothStarted[i].set_value();
                    released.wait();
                  },
                  then),
              Admission::kAccepted);
  }
  for (auto& started : bothStarted) started.get_future().wait();
  EXPECT_EQ(pool.Submit([] {}), Admission::kBusy);
  release.set_value();
  // The first task's place is free by the time its `then` runs, even though
  // the second may still be running.
  EXPECT_EQ(fromThen.get_future().get(), Admission::kAccepted);
}

TEST(WorkerPool, EscapedFailureIsReportedAndTheThreadGoesOn) {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::promise<void> done;
  WorkerPool pool(1);
  pool.onTaskFailure = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    reports.emplace_back(text);
  };
  // One place only: each step must have freed it for the next Submit, which
  // its `then` makes.
  auto throwOther = [] { throw 42; };
  auto last = [&] { done.set_value(); };
  ASSERT_EQ(
      pool.Submit([] { throw std::runtime_error("boom"); },
                  [&] {
                    ASSERT_EQ(
                        pool.Submit(throwOther,
                                    [&] { ASSERT_EQ(pool.Submit(last), Admission::kAccepted); }),
                        Admission::kAccepted);
                  }),
      Admission::kAccepted);
  done.get_future().wait();
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<std::string>{"boom", "unknown exception"}));
}

}  // namespace
