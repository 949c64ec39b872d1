/*
 * Holds the process-wide call settings and initialises libcurl once, even when callers race.
 */
#include "api/settings.hpp"

#include <curl/curl.h>

#include <mutex>

namespace common {

std::string BearerToken;
bool TLSSkipVerify = false;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace common
