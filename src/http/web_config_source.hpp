#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "http/basic_auth.hpp"
#include "http/web_config.hpp"
#include "sys/error.hpp"

namespace http {

// Everything one connection is served with, built from one version of the
// web configuration file. Immutable once built.
struct ServingSettings {
  WebConfig config;
  // Null: plain HTTP. Otherwise the handshake runs with this context; the
  // connection holds these settings as long as its stream lives.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Checks every request's Authorization header; Open when no users are set.
  std::shared_ptr<const BasicAuth> auth;

  // Added to every response.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return config.headers; }
};

// The web configuration file, read again whenever it or a file it names
// (certificate, key, client roots) changed, so that renewed certificates and
// changed users apply to the next connection without a restart. Thread-safe.
class WebConfigSource {
 public:
  using Result = sys::Result<std::shared_ptr<const ServingSettings>>;

  // Reads nothing yet; `note` receives the reason a re-read failed, once for
  // each version of the files (never for the first read, whose error the
  // caller reports itself).
  explicit WebConfigSource(std::string path, std::function<void(std::string_view)> note = nullptr);

  // The settings for a new connection. Compares the files' status (device,
  // inode, size, modification and change times) with the version last read
  // and rebuilds only when one differs. An error means the files as they are
  // now cannot be served: the connection is to be refused, never served with
  // older settings.
  Result ForConnection();

  // Reads the files now, changed or not (an operator's explicit request, for
  // example on SIGHUP), and gives the new settings to the connections that
  // follow. A failure is noted like that of any later read.
  Result Reread();

  const std::string& Path() const { return path_; }

 private:
  struct FileStamp {
    int error = 0;  // stat's errno; 0 when the fields below are valid
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& other) const;
  };

  static FileStamp Stamp(const std::string& path);
  std::vector<FileStamp> StampAll() const;
  // Reads and builds everything, appending the named files' stamps.
  Result Build(std::vector<FileStamp>& stamps);
  // The last settings, read again first when `always` or when a file changed.
  Result Read(bool always);

  const std::string path_;
  const std::function<void(std::string_view)> note_;
  // Successful checks outlive a change of the file, so that renewing a
  // certificate does not make every client pay bcrypt again.
  const std::shared_ptr<PasswordCache> passwords_ = std::make_shared<PasswordCache>();

  std::mutex mutex_;
  bool read_ = false;
  // The files the last read named, besides the configuration itself.
  std::vector<std::string> namedFiles_;
  std::vector<FileStamp> stamps_;
  Result last_;
};

}  // namespace http
