// The input-parameter document of every --source kind. The first byte picks the kind, the rest
// is the document as the user would give it.
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cli/cli.hpp"
#include "config/registry.hpp"
#include "fuzz_input.hpp"

using namespace zandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no kind to pick.
  if (size == 0) return 0;
  static const char* const kKinds[] = {"stdin", "json",         "json-encoded",
                                       "yaml",  "yaml-encoded", "json-file"};
  // The 6 must match the number of entries in kKinds. A first byte of 7 gives 7 % 6 = 1, which is
  // "json".
  std::string kind = kKinds[data[0] % 6];
  std::string document(fuzz::Text(data + 1, size - 1));
  // Built like a command line, program name first. The document is later added as one element, so
  // blanks and quotes in it need no escaping.
  std::vector<std::string> args = {"zandrel", "get", "instances", "--source", kind};
  if (kind == "json" || kind == "json-encoded") {
    args.insert(args.end(), {"--source-json", document});
  } else if (kind == "yaml" || kind == "yaml-encoded") {
    args.insert(args.end(), {"--source-yaml", document});
  } else if (kind == "json-file") {
    args.insert(args.end(), {"--source-file", fuzz::WriteScratchFile("source.json", document)});
  }
  // Only the "stdin" kind finds the document on the stream; the others get an empty one.
  std::istringstream in(kind == "stdin" ? document : std::string());
  try {
    cmd::cli::detail::BindSourceToConfig(args, in);
    config::Registry& registry = config::Default();
    (void)registry.GetString("host");
    (void)registry.GetBool("accept");
    (void)registry.GetInt("input-size");
    (void)registry.GetStringSlice("operation");
  } catch (const std::exception&) {
  }
  // The default registry outlives this call. Resetting it outside the try clears it after an
  // exception too, so that one input does not affect the next.
  config::Default().Reset();
  return 0;
}
