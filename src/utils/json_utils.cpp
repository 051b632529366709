/*
 * Reads the raw material for the JSON helpers: one value from a stream, the text of a file, or one
 * entry of a zip archive. The templates in the header turn file and entry texts into streams and
 * pass them to ReadJsonValue. Descriptors and archive readers belong to local objects, so a throw
 * at any step releases them. A missing zip entry is no exception here but an empty optional, which
 * leaves the error text to the caller.
 */
#include "utils/json_utils.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "utils/text.hpp"

namespace zandrel::utils {

namespace {

[[noreturn]] void ThrowWrapped(std::string text) {
  std::runtime_error cause(std::move(text));
  throw errors::Wrap(cause);
}

[[noreturn]] void ThrowSystemError(std::string_view op, std::string_view path, int err) {
  ThrowWrapped(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// A file descriptor closed on every exit path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, and by the second time it might belong to another
  // open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int OpenReadOnly(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs that this process starts. Opening a folder
  // succeeds here; its failure shows only at the first read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowSystemError("open", path, errno);
  return fd;
}

std::string ArchiveMessage(archive* a, std::string_view archive_path) {
  // libarchive returns null when it has recorded no message, hence the fallback text.
  const char* text = archive_error_string(a);
  return fmt::format("zip {}: {}", archive_path, text ? text : "unreadable archive");
}

}  // namespace

namespace detail {

json::Json ReadJsonValue(std::istream& in) {
  json::Json value;
  try {
    // Reads one value and leaves whatever follows it unread.
    value = json::ParseStream(in);
  } catch (const json::DecodeError& e) {
    ThrowWrapped(e.what());
  }
  return value;
}

std::string ReadFileText(const std::string& path) {
  Fd fd(OpenReadOnly(path));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      ThrowSystemError("read", path, errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> ReadZipEntry(const std::string& archive_path, std::string_view entry,
                                        std::size_t max_size) {
  Fd fd(OpenReadOnly(archive_path));
  // Declared after fd and so destroyed before it: the reader is freed while its descriptor is
  // still open.
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) ThrowWrapped("zip: out of memory");
  // The seekable reader lists the entries from the central directory.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), fd.get(), 65536) != ARCHIVE_OK) {
    ThrowWrapped(ArchiveMessage(reader.get(), archive_path));
  }
  archive_entry* header = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) return std::nullopt;
    // A header that comes with ARCHIVE_WARN is still usable; only the more serious codes, which
    // have lower values, end the search.
    if (status < ARCHIVE_WARN) ThrowWrapped(ArchiveMessage(reader.get(), archive_path));
    const char* name = archive_entry_pathname_utf8(header);
    // The UTF-8 form is null if the name cannot be converted; the plain form is tried then, and an
    // entry that has neither is passed over.
    if (name == nullptr) name = archive_entry_pathname(header);
    // Leaving the loop here keeps the reader at the matching entry, whose data is read next.
    if (name != nullptr && EqualFold(name, entry)) break;
  }
  auto too_large = [&] {
    return errors::Newf("file '{}' in '{}' is larger than {} bytes", entry, archive_path, max_size);
  };
  // The declared size is checked first; the count below guards against a size that lies.
  if (max_size > 0 && archive_entry_size(header) > static_cast<la_int64_t>(max_size)) {
    throw too_large();
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof(buffer));
    if (n < 0) ThrowWrapped(ArchiveMessage(reader.get(), archive_path));
    if (n == 0) break;
    // Checked before the append, so content never exceeds the limit: with max_size 100, 90 bytes
    // held and 20 just read, 110 > 100 fails.
    if (max_size > 0 && content.size() + static_cast<std::size_t>(n) > max_size) throw too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace detail

// Going through the JSON conversion instead of a plain assignment means that a value holding NaN
// or infinity throws.
json::Json CloneJsonMap(const json::Json& object) {
  json::Json copy;
  ConvertJsonStructs(object, copy);
  return copy;
}

MapDecoder NewMapDecoder() { return MapDecoder(); }

}  // namespace zandrel::utils
