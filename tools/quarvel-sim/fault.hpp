#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace sim {

enum class FaultKind {
  kNone,         // clears the operation's fault
  kMsg,          // another msg in the envelope
  kStatus,       // another HTTP status, same body
  kBody,         // a raw body read from a file
  kDelay,        // answer after a pause
  kHang,         // accept the request and never answer
  kClose,        // announce the full length, send half the body, close
  kGzip,         // gzip-encoded reply
  kRedirect301,  // redirect to the same operation under kRedirectPrefix
  kRedirect307,
  kDuplicate,  // every list element twice
  kAmplify,    // a small gzip reply whose list holds N empty records
};

struct Fault {
  FaultKind kind = FaultKind::kNone;
  // kMsg: the msg; kBody: the file's bytes; kAmplify: the gzip-encoded reply.
  std::string text;
  unsigned status = 0;
  std::chrono::milliseconds delay{0};
  // KIND[:ARG] as given, for listings.
  std::string rule;
};

struct FaultRule {
  std::string path;
  Fault fault;
};

// Bounds on what a fault may ask for, so a typo cannot exhaust memory or park
// a connection for days.
inline constexpr std::size_t kMaxFaultBodyBytes = 256u << 20;
inline constexpr std::size_t kMaxFaultMsgBytes = 64u << 10;
inline constexpr std::chrono::milliseconds kMaxFaultDelay{3'600'000};
// Each empty record is "{}," before compression.
inline constexpr std::size_t kMaxAmplifyRecords = kMaxFaultBodyBytes / 3;

// Parses PATH=KIND[:ARG]; PATH must be one of the operation paths. A body
// fault reads its file here, so a missing file is reported when it is set.
Result<FaultRule> ParseFaultRule(std::string_view rule);

// The faults in force, per operation path; safe for concurrent use.
class FaultTable {
 public:
  // Sets (or, for kNone, clears) the fault of one path.
  void Set(FaultRule rule);
  void Clear();
  std::shared_ptr<const Fault> Find(std::string_view path) const;
  // PATH=KIND[:ARG] of every fault in force, sorted by path.
  std::vector<std::string> Describe() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Fault>, std::less<>> faults_;
};

std::string_view FaultKindName(FaultKind kind);

}  // namespace sim
