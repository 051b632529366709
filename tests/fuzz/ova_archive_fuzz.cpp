// OVA archives: the tar reader, member look-up and streaming, and the descriptor inside.
#include <exception>
#include <string_view>

#include "fuzz_input.hpp"
#include "ova/ova.hpp"

using namespace zandrel;

namespace {

void ReadAll(ova::ApplianceEntry& entry) {
  char buffer[4096];
  // Reads in 4096-byte steps until Read returns zero or less, so a member larger than the buffer
  // takes several calls.
  while (entry.Read(buffer, sizeof(buffer)) > 0) {
  }
  (void)entry.Size();
  (void)entry.Name();
  entry.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    ova::AppliancePtr appliance =
        ova::LoadFile(fuzz::WriteScratchFile("appliance.ova", fuzz::Text(data, size)));
    // This inner try keeps a descriptor that throws from skipping the member look-ups below.
    try {
      (void)appliance->GetEnvelop();
    } catch (const std::exception&) {
    }
    try {
      // The predicate accepts whatever name it is given. Both entries are looked up before either
      // is read, so they are held at the same time.
      ova::ApplianceEntryPtr first = appliance->FindEntry([](std::string_view) { return true; });
      ova::ApplianceEntryPtr disk = appliance->FindEntry(
          [](std::string_view name) { return name.ends_with(".vmdk") || name.ends_with(".mf"); });
      ReadAll(*first);
      ReadAll(*disk);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
  return 0;
}
