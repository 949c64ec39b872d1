#pragma once

#include <string>

namespace common {

// Process-wide settings of the management API calls, written once at start-up
// from the command line, before any call runs, and only read afterwards.
extern std::string BearerToken;  // empty: no Authorization header is sent
extern bool TLSSkipVerify;       // on: the API's certificate is not verified

// Initialises the TLS library for the whole process. Call it once from main before any
// other thread exists; later calls (and the calls made by the client itself)
// do nothing.
void GlobalInit();

}  // namespace common
