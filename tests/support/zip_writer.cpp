/*
 * Streams each name and content pair through libarchive into a zip file on disk, turning a failed
 * step into an exception.
 */
#include "tests/support/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace zandrel::tests::support {

void WriteZip(const std::string& path, const ZipEntries& entries) {
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  // Anything but ARCHIVE_OK throws, warnings included; the writer is still alive here, so its
  // error string can be read.
  auto check = [&](int status, const char* what) {
    if (status != ARCHIVE_OK) {
      const char* message = archive_error_string(writer.get());
      throw std::runtime_error(std::string("zip ") + what + ": " + (message ? message : "failed"));
    }
  };
  check(archive_write_set_format_zip(writer.get()), "format");
  check(archive_write_open_filename(writer.get(), path.c_str()), "open");
  for (const auto& [name, content] : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size has to be set before the header is written, since libarchive limits the entry's
    // data to it.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    check(archive_write_header(writer.get(), entry.get()), "header");
    // Returns a byte count, not a status, so a mismatch is passed on as ARCHIVE_FATAL to make
    // check throw.
    if (archive_write_data(writer.get(), content.data(), content.size()) !=
        static_cast<la_ssize_t>(content.size())) {
      check(ARCHIVE_FATAL, "data");
    }
  }
  // Closed explicitly because the unique_ptr deleter would discard the status of the final writes.
  check(archive_write_close(writer.get()), "close");
}

}  // namespace zandrel::tests::support
