// The JSON readers: the strict parser with its depth bound and the relaxed reader that element
// specs are decoded with (texts turned into the booleans and numbers a record wants).
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "json/binding.hpp"
#include "utils/json_utils.hpp"

using namespace zandrel;

namespace {

// The nested record of Spec, used both as a single member and as a list element, so conversion is
// also tried below the top level.
struct Inner {
  std::string name;
  int count = 0;
  bool enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Inner::name), json::F("count", &Inner::count),
                           json::F("enabled", &Inner::enabled, json::kOmitEmpty));
  }
};

// A target with one member for each shape the relaxed reader has to fill: plain texts, booleans
// and numbers, an optional, lists, maps, nested records and free JSON.
struct Spec {
  std::string name;
  bool flag = false;
  int number = 0;
  int64_t big = 0;
  double ratio = 0;
  std::optional<int> maybe;
  std::vector<std::string> texts;
  std::vector<int> numbers;
  std::map<std::string, int> counts;
  std::map<std::string, std::string> labels;
  Inner inner;
  std::vector<Inner> items;
  json::Json free;
  static constexpr auto JsonFields() {
    using json::F;
    // Ties each JSON key to its member. A new member has to be listed here too, or the conversions
    // below do not touch it.
    return std::make_tuple(
        F("name", &Spec::name), F("flag", &Spec::flag), F("number", &Spec::number),
        F("big", &Spec::big), F("ratio", &Spec::ratio), F("maybe", &Spec::maybe, json::kOmitEmpty),
        F("texts", &Spec::texts), F("numbers", &Spec::numbers), F("counts", &Spec::counts),
        F("labels", &Spec::labels), F("inner", &Spec::inner), F("items", &Spec::items),
        F("free", &Spec::free, json::kOmitEmpty));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // Strict parsing has its own try, so text it rejects still goes to the relaxed reader. The
  // replace handler in dump substitutes invalid UTF-8 instead of throwing.
  try {
    json::Json value = json::Parse(text);
    (void)value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  } catch (const std::exception&) {
  }
  // A fresh Spec for each input, so no values carry over; encoding it again runs the writer on
  // whatever the reader accepted.
  try {
    Spec spec;
    utils::UnmarshalJsonRelaxed(text, spec);
    (void)json::ToJson(spec).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  } catch (const std::exception&) {
  }
  return 0;
}
