/*
 * Reads an appliance package from a tar archive or from a folder behind one interface. Load picks
 * the form from the path, and FindEntry then opens the first member whose name passes a test and
 * hands it out as a stream with a descriptor of its own. GetEnvelop finds the member ending in
 * ".ovf", reads it within the size cap, parses it and keeps the result for later calls. Failures
 * surface as exceptions, and open files are released by their owning objects.
 */
#include "ova/ova.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <pugixml.hpp>

#include "errors/errors.hpp"
#include "utils/files.hpp"

namespace zandrel::ova {
namespace {

constexpr const char* kNotFound = "unable to find file in ova";

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Drops an XML namespace prefix: "ovf:id" gives "id", and a name without a colon comes back whole.
// The result is a view into the argument and must not outlive it.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Takes the error number as an argument so that callers capture errno right after the failed call.
[[noreturn]] void ThrowErrno(std::string_view operation, std::string_view path, int error) {
  throw errors::Newf("{} {}: {}", operation, path, std::strerror(error));
}

// An open file descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  // Two copies would close the same number twice, and by then it could belong to another open
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Setting -1 makes a second call, or the destructor after it, do nothing. Descriptor 0 is valid,
  // hence the test for >= 0.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int OpenReadOnly(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open", path, errno);
  return fd;
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

std::string ArchiveMessage(archive* a, std::string_view path) {
  // libarchive answers null when it has recorded no message.
  const char* text = archive_error_string(a);
  return fmt::format("tar {}: {}", path, text != nullptr ? text : "unreadable archive");
}

// --- Archive form ---

class TarApplianceEntry : public ApplianceEntry {
 public:
  // Takes over a reader already positioned on the member's header, so the first Read yields the
  // member's first bytes.
  TarApplianceEntry(std::string path, std::unique_ptr<Fd> file, ArchivePtr reader, std::string name,
                    int64_t size)
      : path_(std::move(path)),
        file_(std::move(file)),
        tr_(std::move(reader)),
        name_(std::move(name)),
        size_(size) {}

  void Close() override {
    if (!file_) throw errors::New("invalid argument");
    // The reader goes first because it works on the descriptor and does not close it itself.
    tr_.reset();
    file_.reset();
  }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t size) override {
    if (!file_) throw errors::Newf("read {}: file already closed", name_);
    if (size == 0) return 0;
    // A negative count is a libarchive status, and even a warning throws here, while the header
    // loop in FindEntry lets warnings pass.
    la_ssize_t n = archive_read_data(tr_.get(), buffer, size);
    if (n < 0) throw errors::New(ArchiveMessage(tr_.get(), path_));
    return static_cast<size_t>(n);
  }

 private:
  std::string path_;
  // Declared before tr_, so destruction, which runs in reverse order, frees the reader before the
  // file closes.
  std::unique_ptr<Fd> file_;
  ArchivePtr tr_;
  std::string name_;
  int64_t size_;
};

// Entries read the archive through a reader of their own, so each call opens the archive anew
// and several entries can be read at the same time.
class TarAppliance : public Appliance {
 public:
  explicit TarAppliance(std::string path) : path_(std::move(path)) {}

  ApplianceEntryPtr FindEntry(const NameTest& match) override {
    auto file = std::make_unique<Fd>(OpenReadOnly(path_));
    ArchivePtr reader(archive_read_new(), archive_read_free);
    if (!reader) throw errors::New("out of memory opening an archive reader");
    // Only the plain tar format is enabled, with no decompression filter.
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), file->get(), 65536) != ARCHIVE_OK) {
      throw errors::New(ArchiveMessage(reader.get(), path_));
    }
    for (;;) {
      archive_entry* header = nullptr;
      int status = archive_read_next_header(reader.get(), &header);
      if (status == ARCHIVE_EOF) break;
      // libarchive statuses grow more negative with severity: a warning still leaves a usable
      // header, while anything below it, such as ARCHIVE_FATAL, throws.
      if (status < ARCHIVE_WARN) throw errors::New(ArchiveMessage(reader.get(), path_));
      const char* raw = archive_entry_pathname(header);
      // The plain name can be null when it cannot be converted to the current locale; the UTF-8
      // form is tried next, and then the empty name.
      if (raw == nullptr) raw = archive_entry_pathname_utf8(header);
      std::string name = raw != nullptr ? raw : "";
      // Members are tested in archive order, so of several matches the earliest stored wins.
      if (match(name)) {
        int64_t size = archive_entry_size(header);
        return std::make_unique<TarApplianceEntry>(path_, std::move(file), std::move(reader),
                                                   std::move(name), size);
      }
      // The member's data is skipped by the next header read.
    }
    throw errors::New(kNotFound);
  }

  const Envelope& GetEnvelop() override;

 private:
  // Empty until a descriptor has been parsed. GetEnvelop returns a reference into it, which is
  // valid only as long as this object.
  std::optional<Envelope> ovf_;
  std::string path_;
};

// --- Folder form ---

class DirApplianceEntry : public ApplianceEntry {
 public:
  DirApplianceEntry(std::string name, std::unique_ptr<Fd> file, int64_t size)
      : name_(std::move(name)), file_(std::move(file)), size_(size) {}

  void Close() override {
    if (!file_) throw errors::New("invalid argument");
    file_.reset();
  }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t size) override {
    if (!file_) throw errors::Newf("read {}: file already closed", name_);
    // Repeats only when a signal interrupts the read. A short count is returned as it is, so
    // callers read on until 0.
    for (;;) {
      ssize_t n = ::read(file_->get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) ThrowErrno("read", name_, errno);
    }
  }

 private:
  std::string name_;  // the base name, as the folder lists it
  std::unique_ptr<Fd> file_;
  int64_t size_;
};

class DirAppliance : public Appliance {
 public:
  explicit DirAppliance(std::string path) : path_(std::move(path)) {}

  ApplianceEntryPtr FindEntry(const NameTest& match) override {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(path_, ec);
    if (ec) throw errors::Newf("open {}: {}", path_, ec.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) throw errors::Newf("readdir {}: {}", path_, ec.message());
      // Kept apart from ec, so an entry whose type cannot be determined stays a candidate and does
      // not end the listing.
      std::error_code type_error;
      if (it->is_directory(type_error)) continue;  // the folder is not searched recursively
      names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run. Without this check a partly read folder would pass for a
    // complete one.
    if (ec) throw errors::Newf("readdir {}: {}", path_, ec.message());
    // Directory order is unspecified; sorting makes the first match repeatable, so "a.ovf" wins
    // over "b.ovf" however the folder lists them.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (!match(name)) continue;
      std::string full = utils::JoinPath(path_, name);
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) ThrowErrno("stat", full, errno);
      auto file = std::make_unique<Fd>(OpenReadOnly(full));
      return std::make_unique<DirApplianceEntry>(name, std::move(file),
                                                 static_cast<int64_t>(st.st_size));
    }
    throw errors::New(kNotFound);
  }

  const Envelope& GetEnvelop() override;

 private:
  std::string path_;
  std::optional<Envelope> ovf_;
};

// Reads the descriptor member whole (within the size cap) and parses it. The entry is closed on
// every path out.
Envelope ReadDescriptor(ApplianceEntry& entry) {
  std::string name = entry.Name();
  if (entry.Size() > kMaxDescriptorSize) {
    throw errors::Newf("OVF descriptor '{}' is larger than the limit of {} bytes", name,
                       kMaxDescriptorSize);
  }
  std::string text;
  // The test also keeps a negative size from becoming a huge unsigned reservation.
  if (entry.Size() > 0) text.reserve(static_cast<size_t>(entry.Size()));
  char buffer[65536];
  for (;;) {
    size_t n = entry.Read(buffer, sizeof(buffer));
    if (n == 0) break;
    text.append(buffer, n);
    // Checked again on the bytes really read, as the stated size need not match them. Exactly
    // 16,777,216 bytes still pass, and the text exceeds the cap by at most one 65,536-byte buffer
    // before this throws.
    if (static_cast<int64_t>(text.size()) > kMaxDescriptorSize) {
      throw errors::Newf("OVF descriptor '{}' is larger than the limit of {} bytes", name,
                         kMaxDescriptorSize);
    }
  }
  return ParseEnvelope(text);
}

const Envelope& ReadAndClose(ApplianceEntryPtr entry, std::optional<Envelope>& cache) {
  // Parsed into a local first, so the cache stays empty if reading, parsing or closing throws.
  Envelope envelope;
  try {
    envelope = ReadDescriptor(*entry);
  } catch (const std::exception& e) {
    // Destroying the entry closes its file on the failure path, where the explicit Close below is
    // not reached.
    entry.reset();
    throw errors::Wrap(e);
  }
  entry->Close();
  cache = std::move(envelope);
  return *cache;
}

const Envelope& TarAppliance::GetEnvelop() {
  if (ovf_) return *ovf_;
  ApplianceEntryPtr entry;
  try {
    // Stops at the first descriptor name, so a further ".ovf" member is not looked at.
    entry = FindEntry(IsDescriptorName);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  return ReadAndClose(std::move(entry), ovf_);
}

const Envelope& DirAppliance::GetEnvelop() {
  if (ovf_) return *ovf_;
  ApplianceEntryPtr entry;
  try {
    entry = FindEntry(IsDescriptorName);
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {"*.ovf"});
  }
  return ReadAndClose(std::move(entry), ovf_);
}

}  // namespace

bool IsDescriptorName(std::string_view name) {
  std::string lower = LowerAscii(name);
  // The length test comes first because size() - 4 would wrap around for shorter names. For
  // "disk.OVF" the comparison starts at 8 - 4 = 4 and finds ".ovf".
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".ovf") == 0;
}

Envelope ParseEnvelope(std::string_view xml) {
  // load_buffer works on a copy of the text and the ids are copied into strings below, so neither
  // the view nor the document has to outlive this call.
  pugi::xml_document doc;
  // The default options expand only the predefined and numeric character references and skip a
  // document type declaration without reading it.
  pugi::xml_parse_result result =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw errors::Newf("XML syntax error at offset {}: {}", result.offset, result.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root) throw errors::New("XML syntax error: no root element");
  Envelope envelope;
  for (pugi::xml_node child : root.children()) {
    // Comments and text are children too, so the node type is checked. The prefix is ignored but
    // case counts: "ovf:VirtualSystem" matches, "virtualsystem" does not.
    if (child.type() != pugi::node_element || LocalName(child.name()) != "VirtualSystem") continue;
    VirtualSystem system;
    // The first attribute with the local name "id" wins. A system without one is still added, with
    // an empty id.
    for (pugi::xml_attribute attribute : child.attributes()) {
      if (LocalName(attribute.name()) == "id") {
        system.id = attribute.value();
        break;
      }
    }
    envelope.virtual_systems.push_back(std::move(system));
  }
  return envelope;
}

AppliancePtr Load(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is loaded as a folder.
  if (::stat(path.c_str(), &st) != 0) ThrowErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return LoadDir(path);
  return LoadFile(path);
}

AppliancePtr LoadFile(const std::string& path) {
  // Only existence is checked here; a file that is not a tar archive fails later, in FindEntry or
  // GetEnvelop.
  if (!utils::FileExists(path)) throw errors::Newf("OVA file '{}' does not exist", path);
  return std::make_shared<TarAppliance>(path);
}

AppliancePtr LoadDir(const std::string& path) {
  if (!utils::DirExists(path)) throw errors::Newf("OVA directory '{}' does not exist", path);
  return std::make_shared<DirAppliance>(path);
}

}  // namespace zandrel::ova
