/*
 * Turns PATH=KIND[:ARG] text into fault rules and keeps the faults in force in a table keyed by
 * operation path. Parsing does the costly work up front: a body file is read, or an amplified
 * reply built and compressed, before a rule exists, so a failure returns an error and leaves the
 * table untouched. The table then shares each fault as an immutable object, which lets a reader go
 * on using one after it has been replaced or cleared.
 */
#include "fault.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>

#include "operations.hpp"
#include "text/gzip.hpp"

namespace sim {
namespace {

struct KindName {
  FaultKind kind;
  std::string_view name;
  bool takesArg;
};

// takesArg decides whether ParseFaultRule demands or refuses an argument, so a kind marked true
// also needs a case in the switch there, or its argument is accepted and ignored.
constexpr std::array<KindName, 12> kKinds{{
    {FaultKind::kNone, "none", false},
    {FaultKind::kMsg, "msg", true},
    {FaultKind::kStatus, "status", true},
    {FaultKind::kBody, "body", true},
    {FaultKind::kDelay, "delay", true},
    {FaultKind::kHang, "hang", false},
    {FaultKind::kClose, "close", false},
    {FaultKind::kGzip, "gzip", false},
    {FaultKind::kRedirect301, "redirect301", false},
    {FaultKind::kRedirect307, "redirect307", false},
    {FaultKind::kDuplicate, "duplicate", false},
    {FaultKind::kAmplify, "amplify", true},
}};

// Accepts plain decimal digits and nothing else: "12x" stops before the end, "-1" and "" do not
// parse, and a number beyond 64 bits sets ec.
bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

Result<std::string> ReadBodyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return sys::Error{fmt::format("cannot open body file {}", path)};
  std::string bytes;
  char chunk[64 * 1024];
  // The last, short chunk makes read fail yet still leaves bytes to take, hence the gcount test.
  // Checking the size after each chunk stops an oversized file at most 64 KiB past the limit.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFaultBodyBytes) {
      return sys::Error{
          fmt::format("body file {} is larger than {} bytes", path, kMaxFaultBodyBytes)};
    }
  }
  if (in.bad()) return sys::Error{fmt::format("cannot read body file {}", path)};
  return bytes;
}

// The success envelope around `records` empty objects, gzip-encoded: about a
// thousandth of its size on the wire.
Result<std::string> AmplifiedReply(std::size_t records) {
  std::string body = "{\"status\":0,\"msg\":\"\xE6\x88\x90\xE5\x8A\x9F\",\"data\":[";
  // N records take 2N bytes of braces and N - 1 commas, and the closing "]}" two more. For N = 2
  // that is 7 bytes against 8 reserved, so the loop never reallocates.
  body.reserve(body.size() + 3 * records + 2);
  for (std::size_t i = 0; i < records; ++i) body += i == 0 ? "{}" : ",{}";
  body += "]}";
  if (!text::GzipInPlace(body)) return sys::Error{"cannot compress the amplified reply"};
  body.shrink_to_fit();
  return body;
}

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// Splits at the first '=' and then at the first ':' after it, so an argument may contain both:
// "P=msg:a=b:c" gives path P, kind msg and argument "a=b:c".
Result<FaultRule> ParseFaultRule(std::string_view rule) {
  const std::size_t eq = rule.find('=');
  if (eq == std::string_view::npos) {
    return sys::Error{fmt::format("fault {:?} is not PATH=KIND[:ARG]", rule)};
  }
  FaultRule out;
  out.path = std::string(rule.substr(0, eq));
  if (FindOperation(out.path) == nullptr) {
    return sys::Error{fmt::format("fault path {:?} is not an operation path", out.path)};
  }
  const std::string_view rest = rule.substr(eq + 1);
  const std::size_t colon = rest.find(':');
  const std::string_view kindText = rest.substr(0, colon);
  const bool hasArg = colon != std::string_view::npos;
  const std::string_view arg = hasArg ? rest.substr(colon + 1) : std::string_view();

  const KindName* kind = nullptr;
  for (const KindName& k : kKinds) {
    if (k.name == kindText) kind = &k;
  }
  if (kind == nullptr) return sys::Error{fmt::format("unknown fault kind {:?}", kindText)};
  // A colon counts as an argument even with nothing after it: "msg:" sets an empty msg, while
  // "hang:" is refused.
  if (kind->takesArg != hasArg) {
    return sys::Error{kind->takesArg ? fmt::format("fault kind {} needs :ARG", kind->name)
                                     : fmt::format("fault kind {} takes no argument", kind->name)};
  }

  Fault& fault = out.fault;
  fault.kind = kind->kind;
  fault.rule = std::string(rest);
  std::uint64_t number = 0;
  switch (fault.kind) {
    case FaultKind::kMsg:
      if (arg.size() > kMaxFaultMsgBytes) return sys::Error{"fault msg is too long"};
      fault.text = std::string(arg);
      break;
    case FaultKind::kStatus:
      if (!ParseUnsigned(arg, number) || number < 200 || number > 599) {
        return sys::Error{fmt::format("fault status {:?} is not a code from 200 to 599", arg)};
      }
      fault.status = static_cast<unsigned>(number);
      break;
    case FaultKind::kDelay:
      if (!ParseUnsigned(arg, number) ||
          number > static_cast<std::uint64_t>(kMaxFaultDelay.count())) {
        return sys::Error{fmt::format("fault delay {:?} is not a number of milliseconds up to {}",
                                      arg, kMaxFaultDelay.count())};
      }
      fault.delay = std::chrono::milliseconds(number);
      break;
    case FaultKind::kAmplify: {
      // The bound must be checked before the reply is built, since its uncompressed size grows by
      // three bytes a record.
      if (!ParseUnsigned(arg, number) || number == 0 || number > kMaxAmplifyRecords) {
        return sys::Error{fmt::format("fault amplify {:?} is not a number of records from 1 to {}",
                                      arg, kMaxAmplifyRecords)};
      }
      Result<std::string> reply = AmplifiedReply(static_cast<std::size_t>(number));
      if (!reply) return reply.Error();
      fault.text = std::move(*reply);
      break;
    }
    case FaultKind::kBody: {
      Result<std::string> bytes = ReadBodyFile(std::string(arg));
      if (!bytes) return bytes.Error();
      fault.text = std::move(*bytes);
      break;
    }
    default:
      break;
  }
  return out;
}

void FaultTable::Set(FaultRule rule) {
  std::lock_guard lock(mutex_);
  if (rule.fault.kind == FaultKind::kNone) {
    faults_.erase(rule.path);
    return;
  }
  // Stores a new object instead of changing the old one, which callers of Find may still be
  // reading without the lock.
  faults_[rule.path] = std::make_shared<const Fault>(std::move(rule.fault));
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Returns null when the path has no fault. The pointer is copied under the lock, so the fault
// outlives a later Set or Clear.
std::shared_ptr<const Fault> FaultTable::Find(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  return it == faults_.end() ? nullptr : it->second;
}

std::vector<std::string> FaultTable::Describe() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, fault] : faults_) {
    out.push_back(fmt::format("{}={}", path, fault->rule));
  }
  return out;
}

}  // namespace sim
