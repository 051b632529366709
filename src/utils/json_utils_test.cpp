/*
 * Checks the JSON helpers on small records whose JsonFields tie JSON keys to members. The relaxed
 * reader is driven by tables that pair an input text with either a check of the filled record or
 * the start of the expected error. File and zip tests write real files into a TempDir and read
 * them back, covering failures to open, to read, to find an entry and to parse. The conversion
 * tests also show where errors arrive wrapped and where the reader's own type comes through.
 */
#include "utils/json_utils.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

#include "utils/test_temp_dir.hpp"

namespace zandrel::utils {
namespace {

using json::F;
using json::Json;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempDir;

// Returns the text of the error that fn throws, or a marker when it throws nothing, so that a
// missing failure fails the comparison instead of going unnoticed.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e.Text();
  }
  return "<no error>";
}

// Used alone and inside lists, optionals and shared pointers. The tests fill it by position, as in
// Item{"keep", 7}, so the order of its members matters.
struct Item {
  std::string name;
  int count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &Item::name), F("count", &Item::count));
  }
};

// Has a field for each kind of value that the relaxed reader converts, alone and inside lists,
// maps and nested records, plus big, which it must leave alone.
struct ElementSpec {
  bool enabled = false;
  int count = 0;
  double ratio = 0;
  std::string title;
  long long big = 0;  // a sized 64-bit integer: left to the standard reader
  std::vector<int> numbers;
  std::vector<Item> items;
  std::map<std::string, bool> flags;
  std::optional<Item> main;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("enabled", &ElementSpec::enabled), F("count", &ElementSpec::count),
                           F("ratio", &ElementSpec::ratio), F("title", &ElementSpec::title),
                           F("big", &ElementSpec::big), F("numbers", &ElementSpec::numbers),
                           F("items", &ElementSpec::items), F("flags", &ElementSpec::flags),
                           F("main", &ElementSpec::main));
  }
};

TEST(UnmarshalJsonRelaxed, ConvertsTemplateTexts) {
  struct Case {
    const char* text;
    std::function<void(const ElementSpec&)> check;
  } cases[] = {
      {R"({"enabled":"True","count":"5","ratio":"2.5","title":7})",
       [](const ElementSpec& s) {
         EXPECT_TRUE(s.enabled);
         EXPECT_EQ(s.count, 5);
         EXPECT_EQ(s.ratio, 2.5);
         // A number meant for a text field becomes its text.
         EXPECT_EQ(s.title, "7");
       }},
      {R"({"count":5.9,"title":1e21,"ratio":"-1e-3"})",
       [](const ElementSpec& s) {
         // A JSON number with a fraction is cut, 5.9 to 5. A text is stricter: "5.0" for the same
         // field is among the failures below.
         EXPECT_EQ(s.count, 5);
         // The text is made from the number's value, not copied from the input, so 1e21 gains a
         // plus sign.
         EXPECT_EQ(s.title, "1e+21");
         EXPECT_EQ(s.ratio, -0.001);
       }},
      {R"({"count":"-42","enabled":"F","title":true})",
       [](const ElementSpec& s) {
         EXPECT_EQ(s.count, -42);
         // Single letters work as booleans in either case: "F" here, "t" in the flags below.
         EXPECT_FALSE(s.enabled);
         EXPECT_EQ(s.title, "true");
       }},
      {R"({"numbers":[1,null,"3",4.7],"flags":{"a":"t","b":null}})",
       [](const ElementSpec& s) {
         // List elements follow the rules for single fields: null becomes 0, "3" becomes 3 and 4.7
         // is cut to 4.
         EXPECT_THAT(s.numbers, ElementsAre(1, 0, 3, 4));
         EXPECT_EQ(s.flags, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
       }},
      {R"({"items":[{"name":5,"count":"2"}],"main":{"name":false,"count":"9"},"unknown":"x"})",
       [](const ElementSpec& s) {
         // Stops this check on a wrong size, because items[0] below would then be out of range.
         ASSERT_EQ(s.items.size(), 1u);
         EXPECT_EQ(s.items[0].name, "5");
         EXPECT_EQ(s.items[0].count, 2);
         ASSERT_TRUE(s.main.has_value());
         // The conversion reaches into nested records too, and the key "unknown", which has no
         // field, causes no error.
         EXPECT_EQ(s.main->name, "false");
         EXPECT_EQ(s.main->count, 9);
       }},
      {R"({"count":null,"title":null,"big":12})",
       [](const ElementSpec& s) {
         // Null is accepted for numbers and texts and ends in the zero value, and big takes a
         // whole JSON number as it is.
         EXPECT_EQ(s.count, 0);
         EXPECT_EQ(s.title, "");
         EXPECT_EQ(s.big, 12);
       }},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so that no value carries over from the row before.
    ElementSpec spec;
    ASSERT_NO_THROW(UnmarshalJsonRelaxed(c.text, spec)) << c.text;
    c.check(spec);
  }
}

// The start of each text shows where the failure arose. "on field:count: " without a space marks a
// single value, and "on field: items: " with a space marks a list or map. The two nest, as in "on
// field: items: on field:count: ". Texts beginning with "json: " concern values that the text
// conversion does not turn down itself, such as those for big.
TEST(UnmarshalJsonRelaxed, Failures) {
  struct Case {
    const char* text;
    std::string message;  // the error text begins with it
  } cases[] = {
      {R"({"count":"5x"})", "on field:count: expected an integer"},
      {R"({"count":"5.0"})", "on field:count: "},
      {R"({"enabled":"yes"})", "on field:enabled: expected a boolean"},
      {R"({"ratio":"abc"})", "on field:ratio: "},
      {R"({"numbers":"1 2"})", "on field: numbers: data element is not an array"},
      {R"({"numbers":["x"]})", "on field: numbers: expected an integer"},
      {R"({"flags":[true]})", "on field: flags: data element is not a map"},
      {R"({"items":[null]})", "on field: items: "},
      {R"({"items":[{"count":"z"}]})", "on field: items: on field:count: "},
      {R"({"big":5.9})", "json: cannot unmarshal number into field big"},
      {R"({"big":"5"})", "json: cannot unmarshal string into field big"},
      {R"({"ratio":"NaN"})", "json: unsupported value: NaN"},
      {R"({"ratio":"Inf"})", "json: unsupported value: +Inf"},
      {R"([1,2])", "json: cannot unmarshal array"},
      {R"({"count":)", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    ElementSpec spec;
    try {
      UnmarshalJsonRelaxed(c.text, spec);
      // Reached only if nothing was thrown. Unlike a fatal assertion, ADD_FAILURE lets the
      // remaining rows run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const errors::ZandrelError& e) {
      // The catch names ZandrelError, so the type of the failure is checked along with its text.
      EXPECT_THAT(e.Text(), StartsWith(c.message)) << c.text;
    }
  }
}

// Embedded in TriggerContext to check flattening: id has to appear beside the parent's keys and
// not under a key of its own.
struct Base {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(F("id", &Base::id)); }
};

// Its fields differ in how they are keyed. operation is "operation" for the json tag but "op" for
// the map tag, and secret appears under json only. items and first have no map key and use their
// JSON key for both.
struct TriggerContext {
  Base base;  // embedded: its fields sit in the parent map
  std::string operation;
  std::string secret;  // keyed "-" for the map tag
  int internal = 0;    // not described: never in any map
  std::vector<Item> items;
  std::shared_ptr<Item> first;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("", &TriggerContext::base, json::kInline),
                           F("operation", &TriggerContext::operation, json::kOmitEmpty, "op"),
                           F("secret", &TriggerContext::secret, 0, "-"),
                           F("items", &TriggerContext::items), F("first", &TriggerContext::first));
  }
};

TEST(MapDecoder, DecodesRecordsIntoFlatMapsByTagName) {
  MapDecoder decoder = NewMapDecoder();
  EXPECT_EQ(decoder.TagName(), "map");
  // WithTagName changes the decoder in place and returns it, so calls can be chained.
  EXPECT_EQ(&decoder.WithTagName("json"), &decoder);
  EXPECT_EQ(decoder.TagName(), "json");

  TriggerContext ctx;
  ctx.base.id = "i-1";
  ctx.secret = "s";
  ctx.items = {{"a", 1}};
  // Empty values stay (omission flags do not apply), absent references are null.
  EXPECT_EQ(
      json::Dump(decoder.Decode(ctx)),
      R"({"first":null,"id":"i-1","items":[{"count":1,"name":"a"}],"operation":"","secret":"s"})");
  ctx.operation = "create";
  ctx.first = std::make_shared<Item>(Item{"f", 2});
  // A new decoder has the default tag "map", so the same record now shows "op" and no longer
  // contains secret. The keys are sorted in both outputs.
  EXPECT_EQ(
      json::Dump(NewMapDecoder().Decode(ctx)),
      R"({"first":{"count":2,"name":"f"},"id":"i-1","items":[{"count":1,"name":"a"}],"op":"create"})");
  // An absent record at the top level gives null, not an empty map.
  EXPECT_TRUE(NewMapDecoder().Decode(std::shared_ptr<Item>()).is_null());
}

TEST(ParseJson, DecodesOneValueFromAStream) {
  std::istringstream in(R"({"name":"n","count":3} {"name":"next"})");
  Item item;
  ParseJson(in, item);
  EXPECT_EQ(item.name, "n");
  EXPECT_EQ(item.count, 3);
  ParseJson(in, item);  // the stream stands after the first value
  EXPECT_EQ(item.name, "next");

  // The standard rules do not turn the text "3" into a number; only the relaxed reader does that.
  std::istringstream bad(R"({"count":"3"})");
  EXPECT_EQ(ErrorText([&] { ParseJson(bad, item); }),
            "json: cannot unmarshal string into field count of type integer");
  std::istringstream empty("");
  EXPECT_THAT(ErrorText([&] { ParseJson(empty, item); }),
              StartsWith("[json.exception.parse_error"));
}

TEST(ParseJsonFile, ReadsFilesAndReportsOpenFailures) {
  TempDir dir;
  // The capital letter is deliberate: a record finds its field whatever the case of the key, while
  // a generic value keeps the key as written.
  std::string path = dir.Write("item.json", R"({"Name":"file"})");
  Item item;
  ParseJsonFile(path, item);
  EXPECT_EQ(item.name, "file");
  Json generic;
  ParseJsonFile(path, generic);
  EXPECT_EQ(generic["Name"], "file");

  EXPECT_EQ(ErrorText([&] { ParseJsonFile(dir / "missing.json", item); }),
            "open " + dir / "missing.json" + ": No such file or directory");
  // A folder can be opened for reading, so the error comes from the first read and its text begins
  // with "read".
  EXPECT_EQ(ErrorText([&] { ParseJsonFile(dir.path(), item); }),
            "read " + dir.path() + ": Is a directory");
}

// Writes a zip archive with the entries in the given order.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* writer = archive_write_new();
  // A fatal assertion leaves only this function, not the test that called it, which goes on with
  // whatever has been written. It also requires the return type void.
  ASSERT_EQ(archive_write_set_format_zip(writer), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The declared size matches the content, so in the limit test an oversized entry is refused by
    // its header alone.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(writer, content.data(), content.size()),
              static_cast<la_ssize_t>(content.size()));
    archive_entry_free(entry);
  }
  // Closing writes the central directory, from which the reader lists the entries, so its result
  // is checked like the writes before it.
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
}

TEST(ParseJsonFileFromZip, TakesTheFirstEntryWhoseFullNameMatchesIgnoringCase) {
  TempDir dir;
  std::string zip = dir / "plugin.zip";
  // The nested file comes first but must not match, because whole names are compared. Of the two
  // names that match when case is ignored, the earlier one, MANIFEST.JSON, has to win over the
  // exact spelling after it.
  WriteZip(zip, {{"docs/manifest.json", R"({"name":"nested"})"},
                 {"README.md", "not json"},
                 {"MANIFEST.JSON", R"({"name":"first","count":1})"},
                 {"manifest.json", R"({"name":"second"})"}});
  Item item;
  ParseJsonFileFromZip(zip, "manifest.json", item);
  EXPECT_EQ(item.name, "first");
  EXPECT_EQ(item.count, 1);

  // Filled beforehand, so that a write to the target on the failing path would show.
  Item untouched{"keep", 7};
  EXPECT_EQ(ErrorText([&] { ParseJsonFileFromZip(zip, "icon.json", untouched); }),
            "file 'icon.json' not found in '" + zip + "'");
  EXPECT_EQ(untouched.name, "keep");
  // README.md is found despite the other spelling and fails only as JSON, so a bad entry is told
  // apart from a missing one.
  EXPECT_THAT(ErrorText([&] { ParseJsonFileFromZip(zip, "readme.md", untouched); }),
              StartsWith("[json.exception.parse_error"));

  EXPECT_EQ(ErrorText([&] { ParseJsonFileFromZip(dir / "none.zip", "manifest.json", item); }),
            "open " + dir / "none.zip" + ": No such file or directory");
  // This file opens without trouble and is refused by the archive reader, so the text begins with
  // "zip" and not "open".
  std::string not_zip = dir.Write("plain.zip", "just text, no archive");
  EXPECT_THAT(ErrorText([&] { ParseJsonFileFromZip(not_zip, "manifest.json", item); }),
              StartsWith("zip " + not_zip + ": "));
}

TEST(ParseJsonFileFromZip, RefusesAnEntryAboveTheLimitUnread) {
  TempDir dir;
  std::string zip = dir / "big.zip";
  // 14 bytes of JSON and 100 spaces make 114 bytes. The padding exceeds the limit of 100 without
  // changing the value.
  std::string padded = R"({"name":"big"})" + std::string(100, ' ');
  WriteZip(zip, {{"manifest.json", padded}});
  Item item{"keep", 7};
  EXPECT_EQ(ErrorText([&] { ParseJsonFileFromZip(zip, "manifest.json", item, 100); }),
            "file 'manifest.json' in '" + zip + "' is larger than 100 bytes");
  EXPECT_EQ(item.name, "keep");
  // A limit equal to the size is enough: 114 > 114 is false, so the entry is read.
  ParseJsonFileFromZip(zip, "manifest.json", item, padded.size());
  EXPECT_EQ(item.name, "big");
}

TEST(ConvertJsonStructs, RoundTripsThroughJson) {
  // "NAME" differs from the field's key in case, and "extra" has no field at all.
  Json generic = {{"NAME", "n"}, {"count", 4}, {"extra", true}};
  Item item;
  ConvertJsonStructs(generic, item);
  EXPECT_EQ(item.name, "n");
  EXPECT_EQ(item.count, 4);

  Json back;
  ConvertJsonStructs(item, back);
  // Only described fields are written, so "extra" is gone and the key has the field's own
  // spelling.
  EXPECT_EQ(back, (Json{{"name", "n"}, {"count", 4}}));

  // A reading failure comes as the reader reports it; a writing failure is wrapped.
  EXPECT_THROW(ConvertJsonStructs(Json{{"count", "4"}}, item), json::DecodeError);
  // NaN has no form in JSON, so CheckFinite refuses it before the destination is touched.
  EXPECT_THROW(ConvertJsonStructs(Json{{"x", std::nan("")}}, back), errors::ZandrelError);
}

TEST(CloneJsonMap, CopiesDeeply) {
  Json original = {{"b", {{"list", {1, 2.5, "x", nullptr}}}}, {"a", false}};
  Json copy = CloneJsonMap(original);
  // The copy's keys come out sorted, so it is compared with a sorted form of the original, where
  // "b" stands before "a".
  EXPECT_EQ(copy, json::SortedKeys(original));
  // A change deep inside the copy must not reach the original, which a shared inner list would
  // allow.
  copy["b"]["list"][0] = 9;
  EXPECT_EQ(original["b"]["list"][0], 1);
  EXPECT_TRUE(CloneJsonMap(Json()).is_null());
  EXPECT_THROW(CloneJsonMap(Json{{"x", INFINITY}}), errors::ZandrelError);
}

}  // namespace
}  // namespace zandrel::utils
