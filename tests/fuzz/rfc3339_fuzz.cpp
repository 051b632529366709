// RFC 3339 times in records: parsing, and formatting a parsed time reads back the same time.
#include <cstdlib>
#include <exception>

#include "fuzz_input.hpp"
#include "json/time.hpp"

using namespace zandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (std::optional<json::TimePoint> t = json::ParseRfc3339(text)) {
    std::string formatted = json::FormatRfc3339Nano(*t);
    std::optional<json::TimePoint> again = json::ParseRfc3339(formatted);
    if (!again || *again != *t) std::abort();
  }
  try {
    json::TimePoint t;
    json::FromJson(json::Json(std::string(text)), t);
  } catch (const std::exception&) {
  }
  return 0;
}
