/*
 * Builds what all calls to one management API share, and each call's POST request. The constructor
 * stores failures for later: a bad address comes back from every NewRequest, while a missing host
 * or failed TLS setup waits in SendError.
 */
#include "common/client.hpp"

#include <gnutls/gnutls.h>

#include <mutex>

#include "text/quote.hpp"

namespace common {

const std::string& UserAgent() {
  static const std::string userAgent = "quarvel_exporter/" + std::string(kExporterVersion);
  return userAgent;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

Client::Client(CallEngine& engine, const ClientSettings& settings)
    : BearerToken(settings.BearerToken),
      TLSSkipVerify(settings.TLSSkipVerify),
      engine_(engine),
      apiAddress_(settings.Host + ":" + settings.Port) {
  GlobalInit();
  const std::string url = "https://" + apiAddress_ + "/";
  addressError_ = ParseTarget(url, origin_);
  sys::MaybeError noHost;
  if (!addressError_ && origin_.host.empty()) noHost = sys::Error{"no host in request URL"};
  // With verification off, roots handed in are ignored and the trust is loaded here instead.
  if (settings.roots && !TLSSkipVerify) {
    trust_ = settings.roots->WithOwnSessions();
  } else {
    auto loaded = TlsTrust::Load(!TLSSkipVerify);
    if (auto* error = std::get_if<sys::Error>(&loaded)) {
      sendError_ = std::move(*error);
    } else {
      trust_ = std::move(std::get<std::shared_ptr<const TlsTrust>>(loaded));
    }
  }
  // A TLS setup failure takes precedence over a missing host; only one is kept.
  if (!sendError_) sendError_ = std::move(noHost);
}

sys::MaybeError Client::NewRequest(std::string_view path, std::string_view body,
                                   Request& out) const {
  std::string url = "https://";
  url.append(apiAddress_).append(path);
  if (addressError_) return sys::Error{"parse " + text::Quote(url) + ": " + addressError_->text};
  out.method = "POST";
  out.url = std::move(url);
  out.target = origin_;
  // A request line needs a target, so an empty path becomes "/" here while out.url stays without
  // it.
  out.target.pathAndQuery = path.empty() ? "/" : std::string(path);
  out.body = body;
  out.header.clear();
  return std::nullopt;
}

}  // namespace common
