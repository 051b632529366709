// OVF descriptors as the Ivra kind reads them from an appliance.
#include <exception>

#include "fuzz_input.hpp"
#include "ova/ova.hpp"

using namespace zandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)ova::ParseEnvelope(fuzz::Text(data, size));
  } catch (const std::exception&) {
  }
  return 0;
}
