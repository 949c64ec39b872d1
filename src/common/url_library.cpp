// Boost.URL is built into the client from its sources: Debian ships its
// headers without the compiled library.
#include <boost/url/src.hpp>
