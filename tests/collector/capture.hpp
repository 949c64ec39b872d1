#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/scrape_table.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace collector::testing {

// Keeps every sample in the order it was sent.
class CapturingSink final : public metrics::MetricSink {
 public:
  void Send(metrics::Sample&& s) override { samples.push_back(std::move(s)); }

  // One line per sample, "name{label=value,...} value", to compare whole
  // replies at a glance.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& s : samples) {
      std::string line = s.desc->fqName;
      if (!s.labelValues.empty()) {
        line += '{';
        for (std::size_t i = 0; i < s.labelValues.size(); ++i) {
          if (i > 0) line += ',';
          line += fmt::format("{}={}", s.desc->labelNames.at(i), s.labelValues[i]);
        }
        line += '}';
      }
      line += fmt::format(" {}", s.value);
      out.push_back(std::move(line));
    }
    return out;
  }

  std::vector<metrics::Sample> samples;
};

class CapturingOutput final : public logger::Output {
 public:
  sys::MaybeError Write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Points the process-wide logger at memory, at debug level, for one test.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = logger::Std().CurrentLevel();
    logger::Std().SetOutput(output_);
    logger::Std().SetLevel(logger::Level::kDebug);
  }
  void TearDown() override {
    logger::Std().SetOutput(logger::StderrOutput());
    logger::Std().SetLevel(savedLevel_);
  }

  // Runs the table entry's reply handler on a body that came with
  // `httpStatus`, spending from `budget`; `succeeded`: whether it used the reply.
  sys::MaybeError Handle(std::string_view key, std::string_view body, long httpStatus = 200) {
    for (const auto& [name, fn] : Table()) {
      if (name != key) continue;
      ReplyContext context(fn.path, sink, budget, httpStatus);
      ReplyOutcome outcome = fn.handleReply(body, context);
      succeeded = Used(outcome);
      if (const sys::Error* error = Failure(outcome)) return *error;
      return std::nullopt;
    }
    ADD_FAILURE() << "no table entry " << key;
    return std::nullopt;
  }

  const std::vector<std::string>& LogLines() const { return output_->lines; }

  CapturingSink sink;
  ScrapeDecodeBudget budget;
  bool succeeded = false;

 private:
  std::shared_ptr<CapturingOutput> output_ = std::make_shared<CapturingOutput>();
  logger::Level savedLevel_ = logger::Level::kError;
};

// Test names from a case's `name`, which may hold blanks.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Wraps a data value in a reply envelope carrying the success text.
inline std::string Ok(std::string_view data) {
  return fmt::format(R"({{"status":0,"msg":"成功","data":{}}})", data);
}

}  // namespace collector::testing
