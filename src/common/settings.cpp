/*
 * Defines the call settings and starts GnuTLS once, even when first calls coincide.
 */
#include "common/settings.hpp"

#include <gnutls/gnutls.h>

#include <mutex>

namespace common {

std::string BearerToken;
bool TLSSkipVerify = false;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

}  // namespace common
