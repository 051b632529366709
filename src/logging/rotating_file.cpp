#include "logging/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "errors/errors.hpp"

namespace zandrel::logging {
namespace {

std::string SystemText(int err) { return std::generic_category().message(err); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without replacing an existing file, so that no rotated copy is ever overwritten.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: check first (a race only with another process).
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupName(const std::string& path, utils::TimePoint time) {
  std::string dir;
  std::string base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = path.substr(0, slash + 1);
    base = path.substr(slash + 1);
  }
  std::string ext;
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    base.resize(dot);
  }
  auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return dir + base + "-" + stamp + ext;
}

void RotatingFileWriter::Open() {
  std::error_code ec;
  auto parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) throw errors::Newf("mkdir {}: {}", parent.string(), ec.message());
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw errors::Newf("open {}: {}", path_, SystemText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw errors::Newf("stat {}: {}", path_, SystemText(err));
  }
  fd_ = fd;
  // Only regular files are rotated: a device or a pipe given as the log file is written as is.
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? st.st_size : 0;
}

void RotatingFileWriter::Rotate() {
  auto stamped = BackupName(path_, utils::Now());
  std::string backup = stamped;
  int err = RenameNoReplace(path_, backup);
  // Two rotations within one millisecond: number the later copy instead of replacing.
  auto base_start = path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1;
  auto dot = path_.rfind('.');
  size_t ext_len = dot != std::string::npos && dot >= base_start ? path_.size() - dot : 0;
  std::string stem = stamped.substr(0, stamped.size() - ext_len);
  std::string ext = stamped.substr(stamped.size() - ext_len);
  for (int n = 1; err == EEXIST && n < 1000; ++n) {
    backup = stem + "-" + std::to_string(n) + ext;
    err = RenameNoReplace(path_, backup);
  }
  if (err != 0) throw errors::Newf("rename {} to {}: {}", path_, backup, SystemText(err));
  ::close(fd_);
  fd_ = -1;
  Open();
}

void RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) Open();
  auto n = static_cast<int64_t>(data.size());
  // A record larger than the limit still goes into a file of its own rather than being lost.
  if (regular_ && size_ > 0 && size_ + n > max_bytes_) Rotate();
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw errors::Newf("write {}: {}", path_, SystemText(errno));
    }
    p += written;
    left -= static_cast<size_t>(written);
    size_ += written;
  }
}

}  // namespace zandrel::logging
