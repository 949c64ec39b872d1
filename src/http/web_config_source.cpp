#include "http/web_config_source.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "http/tls_config.hpp"

namespace http {

bool WebConfigSource::FileStamp::operator==(const FileStamp& other) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return error == other.error && device == other.device && inode == other.inode &&
         size == other.size && same(modified, other.modified) && same(changed, other.changed);
}

WebConfigSource::WebConfigSource(std::string path, std::function<void(std::string_view)> note)
    : path_(std::move(path)), note_(std::move(note)), last_(sys::Error{"web config: not read"}) {}

WebConfigSource::FileStamp WebConfigSource::Stamp(const std::string& path) {
  FileStamp stamp;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    stamp.error = errno;
    return stamp;
  }
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  stamp.changed = status.st_ctim;
  return stamp;
}

std::vector<WebConfigSource::FileStamp> WebConfigSource::StampAll() const {
  std::vector<FileStamp> stamps;
  stamps.reserve(1 + namedFiles_.size());
  stamps.push_back(Stamp(path_));
  for (const auto& file : namedFiles_) stamps.push_back(Stamp(file));
  return stamps;
}

WebConfigSource::Result WebConfigSource::Build(std::vector<FileStamp>& stamps) {
  namedFiles_.clear();
  auto loaded = LoadWebConfig(path_);
  if (auto* error = std::get_if<sys::Error>(&loaded)) return *error;
  auto settings = std::make_shared<ServingSettings>();
  settings->config = std::move(std::get<WebConfig>(loaded));
  namedFiles_ = settings->config.NamedFiles();
  // Stamped before they are read: a change while reading shows as a
  // difference next time and is read then.
  for (const auto& file : namedFiles_) stamps.push_back(Stamp(file));
  if (settings->config.tls) {
    auto context = MakeTlsContext(*settings->config.tls, path_);
    if (auto* error = std::get_if<sys::Error>(&context)) return *error;
    settings->tls = std::move(std::get<std::shared_ptr<boost::asio::ssl::context>>(context));
  }
  settings->auth = std::make_shared<const BasicAuth>(settings->config.basicAuthUsers, passwords_);
  return std::shared_ptr<const ServingSettings>(std::move(settings));
}

WebConfigSource::Result WebConfigSource::ForConnection() { return Read(false); }

WebConfigSource::Result WebConfigSource::Reread() { return Read(true); }

WebConfigSource::Result WebConfigSource::Read(bool always) {
  std::string failure;
  Result result;
  {
    std::lock_guard lock(mutex_);
    std::vector<FileStamp> stamps = StampAll();
    if (!always && read_ && stamps == stamps_) return last_;
    const bool first = !read_;
    read_ = true;
    // The configuration file was stamped before Build reads it; Build adds
    // the files the new version names. Those of a version that fails part-way
    // are watched as well, so that fixing any of them triggers a new read.
    std::vector<FileStamp> fresh{stamps.front()};
    try {
      last_ = Build(fresh);
    } catch (const std::exception& e) {
      namedFiles_.clear();
      fresh.resize(1);
      last_ = sys::Error{"web config " + path_ + ": " + e.what()};
    }
    stamps_ = std::move(fresh);
    result = last_;
    if (!first) {
      if (auto* error = std::get_if<sys::Error>(&last_)) failure = error->text;
    }
  }
  // Outside the lock: the note may log, and logging must not hold up other
  // connections.
  if (!failure.empty() && note_) note_(failure);
  return result;
}

}  // namespace http
