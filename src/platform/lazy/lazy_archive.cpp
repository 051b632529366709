// The libarchive functions zandrel calls, forwarded to libarchive.so.13 loaded on first use. A
// call that needs the library when it cannot be loaded throws "unable to load libarchive:
// <reason>"; the release functions then do nothing, as there is nothing to release.
#include <archive.h>
#include <archive_entry.h>

#include "platform/lazy/lazy_libraries.hpp"

namespace zandrel::platform {

// dlopen runs once, in the first caller; a failure is stored with its reason, so later calls
// report the same one without another attempt.
const LazyLibrary& Libarchive() {
  static const LazyLibrary library("libarchive", "libarchive.so.13");
  return library;
}

}  // namespace zandrel::platform

using zandrel::platform::Libarchive;

// The real function, resolved once.
#define ZANDREL_REAL(name) \
  static const auto real = zandrel::platform::Require<decltype(&::name)>(Libarchive(), #name)
// For the release functions: Find gives null where Require throws. They may run during cleanup
// after the load error itself, where a second exception could end the program.
#define ZANDREL_REAL_OR_NULL(name) \
  static const auto real = Libarchive().Find<decltype(&::name)>(#name)

extern "C" {

// --- Archives -------------------------------------------------------------------------------

const char* archive_error_string(struct archive* a) {
  // If Require throws, the static stays uninitialised and the next call looks the symbol up again,
  // so each call fails with the message instead of using a null pointer.
  ZANDREL_REAL(archive_error_string);
  return real(a);
}

struct archive* archive_read_new(void) {
  // Creating a handle is the natural place for a missing library to show up, before there is
  // anything to free.
  ZANDREL_REAL(archive_read_new);
  return real();
}

int archive_read_free(struct archive* a) {
  ZANDREL_REAL_OR_NULL(archive_read_free);
  // Without the library no archive can have been created, so reporting success is correct.
  return real != nullptr ? real(a) : ARCHIVE_OK;
}

int archive_read_support_format_zip_seekable(struct archive* a) {
  ZANDREL_REAL(archive_read_support_format_zip_seekable);
  return real(a);
}

int archive_read_support_format_tar(struct archive* a) {
  ZANDREL_REAL(archive_read_support_format_tar);
  return real(a);
}

int archive_read_open_fd(struct archive* a, int fd, size_t block_size) {
  // libarchive does not close the descriptor when the archive is freed; that remains the caller's
  // task.
  ZANDREL_REAL(archive_read_open_fd);
  return real(a, fd, block_size);
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  // The entry belongs to the archive and is reused by the next header, so it must not be freed or
  // kept.
  ZANDREL_REAL(archive_read_next_header);
  return real(a, entry);
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  ZANDREL_REAL(archive_read_data);
  // Counts, 0 at the end of the member and negative libarchive errors pass through unchanged; only
  // a missing library is reported by an exception.
  return real(a, buffer, size);
}

struct archive* archive_write_new(void) {
  ZANDREL_REAL(archive_write_new);
  return real();
}

int archive_write_free(struct archive* a) {
  ZANDREL_REAL_OR_NULL(archive_write_free);
  return real != nullptr ? real(a) : ARCHIVE_OK;
}

int archive_write_set_format_zip(struct archive* a) {
  ZANDREL_REAL(archive_write_set_format_zip);
  return real(a);
}

int archive_write_set_format_pax_restricted(struct archive* a) {
  ZANDREL_REAL(archive_write_set_format_pax_restricted);
  return real(a);
}

int archive_write_open_filename(struct archive* a, const char* file) {
  ZANDREL_REAL(archive_write_open_filename);
  return real(a, file);
}

int archive_write_header(struct archive* a, struct archive_entry* entry) {
  ZANDREL_REAL(archive_write_header);
  return real(a, entry);
}

la_ssize_t archive_write_data(struct archive* a, const void* data, size_t size) {
  ZANDREL_REAL(archive_write_data);
  return real(a, data, size);
}

int archive_write_close(struct archive* a) {
  // Closing writes the end of the archive, so a library that cannot be used is an error here,
  // unlike in archive_write_free.
  ZANDREL_REAL(archive_write_close);
  return real(a);
}

// --- Entries --------------------------------------------------------------------------------

struct archive_entry* archive_entry_new(void) {
  ZANDREL_REAL(archive_entry_new);
  return real();
}

void archive_entry_free(struct archive_entry* entry) {
  ZANDREL_REAL_OR_NULL(archive_entry_free);
  if (real != nullptr) real(entry);
}

const char* archive_entry_pathname(struct archive_entry* entry) {
  // The text belongs to the entry and must be copied if it is needed longer.
  ZANDREL_REAL(archive_entry_pathname);
  return real(entry);
}

const char* archive_entry_pathname_utf8(struct archive_entry* entry) {
  // Null is possible even with the library loaded, when the stored name cannot be converted to
  // UTF-8.
  ZANDREL_REAL(archive_entry_pathname_utf8);
  return real(entry);
}

la_int64_t archive_entry_size(struct archive_entry* entry) {
  ZANDREL_REAL(archive_entry_size);
  return real(entry);
}

void archive_entry_set_pathname(struct archive_entry* entry, const char* name) {
  ZANDREL_REAL(archive_entry_set_pathname);
  real(entry, name);
}

void archive_entry_set_filetype(struct archive_entry* entry, unsigned int type) {
  ZANDREL_REAL(archive_entry_set_filetype);
  real(entry, type);
}

void archive_entry_set_perm(struct archive_entry* entry, __LA_MODE_T mode) {
  // The mode type is the header's own macro, so that this definition matches its declaration on
  // each platform.
  ZANDREL_REAL(archive_entry_set_perm);
  real(entry, mode);
}

void archive_entry_set_size(struct archive_entry* entry, la_int64_t size) {
  // The tar formats store the size in front of the data, so it has to be set before
  // archive_write_header.
  ZANDREL_REAL(archive_entry_set_size);
  real(entry, size);
}

}  // extern "C"
