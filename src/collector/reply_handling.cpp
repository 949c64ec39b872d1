/*
 * Writes the success line, placed at the handler's call of HandleRecordReply or HandleListReply,
 * not here.
 */
#include "collector/reply_handling.hpp"

#include "logger/logger.hpp"

namespace collector {

void LogReplySuccess(std::string_view path, std::source_location where) {
  logger::Std().LogPrint(logger::At(logger::Level::kDebug, where), path, " success");
}

}  // namespace collector
