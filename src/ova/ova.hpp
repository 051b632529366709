// OVA packages: a virtual appliance as one tar archive or as the same content unpacked into a
// folder. The reader gives streamed access to any member chosen by a name test and the parsed
// OVF descriptor with its virtual systems. It never writes and never unpacks to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::ova {

// A descriptor larger than this is refused rather than read into memory.
inline constexpr int64_t kMaxDescriptorSize = 16 * 1024 * 1024;

// One virtual system of the descriptor: the value of its OVF id attribute.
struct VirtualSystem {
  std::string id;
};

// The descriptor as far as the tool reads it: the "VirtualSystem" children of the root element,
// in document order (virtual systems nested deeper, as in a collection, are not seen).
struct Envelope {
  std::vector<VirtualSystem> virtual_systems;
};

// One member of a package, open for reading. Entries are independent streams: several may be
// open and read at once, from different threads.
class ApplianceEntry {
 public:
  virtual ~ApplianceEntry() = default;
  // Releases the member's open file; throws "invalid argument" when it is closed already.
  virtual void Close() = 0;
  // The member's name as stored.
  virtual std::string Name() const = 0;
  // Reads the next bytes into `buffer`; 0 at the end of the member. Failures throw.
  virtual size_t Read(char* buffer, size_t size) = 0;
  // The member's size in bytes.
  virtual int64_t Size() const = 0;
};
using ApplianceEntryPtr = std::unique_ptr<ApplianceEntry>;

// A test on a member's name.
using NameTest = std::function<bool(std::string_view name)>;

class Appliance {
 public:
  virtual ~Appliance() = default;
  // The first member whose name passes the test; "unable to find file in ova" when none does.
  virtual ApplianceEntryPtr FindEntry(const NameTest& match) = 0;
  // The parsed descriptor, read once and kept (a failure keeps nothing).
  virtual const Envelope& GetEnvelop() = 0;
};
using AppliancePtr = std::shared_ptr<Appliance>;

// A folder is opened as an unpacked package, anything else as a tar archive; a path that cannot
// be looked at fails with the file system's error, wrapped.
AppliancePtr Load(const std::string& path);
// A tar archive (not opened yet); "OVA file '<path>' does not exist" unless it is a file.
AppliancePtr LoadFile(const std::string& path);
// An unpacked package; "OVA directory '<path>' does not exist" unless it is a folder.
AppliancePtr LoadDir(const std::string& path);

// Whether a member name names a descriptor: it ends with ".ovf", ignoring case.
bool IsDescriptorName(std::string_view name);

// Parses descriptor text. Document type declarations are skipped and no entity other than the
// predefined ones is expanded, so a descriptor cannot make the reader fetch or read anything.
Envelope ParseEnvelope(std::string_view xml);

}  // namespace zandrel::ova
