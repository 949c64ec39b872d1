#include "app/fatal.hpp"

#include <cstdio>

#include "app/routes.hpp"
#include "logger/logger.hpp"

namespace app {

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void Fatal(const std::string& reason, std::source_location where) {
  const std::string text = reason.empty() ? "serving ended without a reason given" : reason;
  WriteStderr(std::string(kExporterName) + ": " + text + "\n");
  logger::Std().LogFatal(text, where);
}

}  // namespace app
