/*
 * Keeps patterns in a map and chooses what answers a request. Find settles redirects first, then
 * looks for the exact path, then for the longest subtree pattern, and falls back to a 404. The
 * routes it returns point into the map's entries, so the mux must outlive them.
 */
#include "http/serve_mux.hpp"

#include "http/url_path.hpp"

namespace http {

namespace {

Response RedirectTo(const Request& request, std::string_view cleanPath) {
  // The path was decoded and needs escaping again; the query is still encoded and is appended
  // unchanged.
  std::string location = detail::EscapePath(cleanPath);
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  Response response;
  response.status = 301;
  response.headers.Set("Location", location);
  // Only a page a browser can show gets a body; other methods get an empty reply.
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.Set("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + detail::HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return response;
}

Response NotFound() {
  Response response;
  response.status = 404;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
  return response;
}

}  // namespace

ServeMux::Route ServeMux::RouteTo(const Entry& entry) {
  // Registration fills one of the two handlers, so testing this one tells the kinds apart.
  if (entry.asyncHandler) return Route{nullptr, &entry.asyncHandler, {}};
  return Route{&entry.handler, nullptr, {}};
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  entries_.insert_or_assign(std::move(pattern), Entry{std::move(handler), {}});
}

void ServeMux::HandleAsync(std::string pattern, AsyncHandler handler) {
  // The whole entry is replaced, so an inline handler registered earlier for this pattern does not
  // linger.
  entries_.insert_or_assign(std::move(pattern), Entry{{}, std::move(handler)});
}

ServeMux::Route ServeMux::Find(const Request& request) const {
  const std::string path = detail::CleanPath(request.path);

  // "/tree" when only "/tree/" is registered: send the client into the tree.
  if (path.back() != '/' && !entries_.contains(path) && entries_.contains(path + "/")) {
    // Checked before the clean-form redirect, so an unclean path to a tree needs one redirect, not
    // two.
    return Route{nullptr, nullptr, RedirectTo(request, path + "/")};
  }
  if (path != request.path) return Route{nullptr, nullptr, RedirectTo(request, path)};

  if (auto exact = entries_.find(path); exact != entries_.end()) return RouteTo(exact->second);
  const Entry* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& [pattern, entry] : entries_) {
    // For "/files/a", both "/" and "/files/" match, and length 7 beats 1.
    if (pattern.back() == '/' && pattern.size() > bestLength && path.starts_with(pattern)) {
      best = &entry;
      bestLength = pattern.size();
    }
  }
  if (best == nullptr) return Route{nullptr, nullptr, NotFound()};
  return RouteTo(*best);
}

}  // namespace http
