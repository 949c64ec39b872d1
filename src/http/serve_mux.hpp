#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/request_response.hpp"

namespace http {

// Routes requests by path. A pattern that ends in "/" ("/", "/files/") serves
// its whole subtree, any other pattern only its exact path; the longest
// matching pattern wins. A path that is not in clean form is redirected to the
// clean form, and a request for a subtree pattern without its final "/" is
// redirected to the pattern. The method and the query play no part.
class ServeMux {
 public:
  // A later registration of the same pattern replaces the earlier one.
  // Patterns must begin with "/".
  void Handle(std::string pattern, Handler handler);
  // A route whose answers may come later; they count against the server's
  // bound on such requests.
  void HandleAsync(std::string pattern, AsyncHandler handler);

  struct Route {
    // Both null when `redirect` applies.
    const Handler* handler = nullptr;
    const AsyncHandler* asyncHandler = nullptr;
    Response redirect;  // the finished 301 (or 404 when nothing matches)
  };
  // `request.path` must already be decoded.
  Route Find(const Request& request) const;

 private:
  struct Entry {
    Handler handler;            // empty for an asynchronous route
    AsyncHandler asyncHandler;  // empty for an inline route
  };
  static Route RouteTo(const Entry& entry);

  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace http
