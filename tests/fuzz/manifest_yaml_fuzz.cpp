// manifest.yaml of an add-on folder: decoding, the identity checks and the JSON form the
// solution entity stores.
#include <exception>

#include "fuzz_input.hpp"
#include "solution/manifest.hpp"

using namespace zandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  solution::Manifest manifest;
  try {
    manifest = solution::LoadManifestFromText(fuzz::Text(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  try {
    manifest.ValidateIdentity();
    (void)manifest.Identifier();
  } catch (const std::exception&) {
  }
  try {
    json::Json encoded = json::ToJson(manifest);
    solution::Manifest again;
    json::FromJson(json::Parse(encoded.dump()), again);
  } catch (const std::exception&) {
  }
  return 0;
}
