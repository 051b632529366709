// A log file that is appended to and rotated by size.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"

namespace zandrel::logging {

// Appends records to one file, opened on the first record (its folder is made when missing).
// When a record would take the file past the size limit, the file is renamed to a copy with the
// time of rotation in its name (BackupName) and a new file is started. Rotated copies are kept:
// never compressed, never removed. Writers are serialised.
class RotatingFileWriter {
 public:
  static constexpr int64_t kDefaultMaxBytes = int64_t{100} * 1024 * 1024;

  explicit RotatingFileWriter(std::string path, int64_t max_bytes = kDefaultMaxBytes);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes one record whole. Throws when the file cannot be opened, rotated or written.
  void Write(std::string_view data);

  const std::string& path() const { return path_; }

  // "dir/name-2006-01-02T15-04-05.000.ext" for "dir/name.ext", in UTC.
  static std::string BackupName(const std::string& path, utils::TimePoint time);

 private:
  void Open();
  void Rotate();

  std::mutex mu_;
  std::string path_;
  int64_t max_bytes_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool regular_ = true;
};

}  // namespace zandrel::logging
