// Instance inputs: option binding (names, defaults, configuration), parsing by type, the file
// companion of multi-line inputs and the validation rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/instance/input_options.hpp"
#include "config/registry.hpp"
#include "json/binding.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::cmd::instance {
namespace {

using json::Json;

// Builds the inputs through the JSON binding, so the tests declare them with JSON field names such
// as "isArray" and "minValue".
solution::InputList Inputs(const Json& list) { return json::FromJson<solution::InputList>(list); }

// What one run leaves behind. The command is kept so that a test can still look at its flag set
// after BindAndParse has returned.
struct Outcome {
  engine::InputCollection parsed;
  std::vector<std::string> messages;  // parsing, then validation
  std::shared_ptr<Command> leaf;
};

// Binds `inputs` on a command, runs it with `args`, then parses and validates.
Outcome BindAndParse(const solution::InputList& inputs, const Args& args) {
  // The root is needed because Execute starts there and picks the leaf by the first argument, "x".
  auto root = std::make_shared<Command>("zandrel");
  auto leaf = std::make_shared<Command>("x");
  InputOptions options;
  // Must come before Execute: the options have to exist when the arguments are read.
  options.BindInvokeOperationInputFlags(inputs, leaf->Flags());
  // The command itself does nothing; the values are read afterwards from the storage that the
  // options filled.
  leaf->SetRun([](Command&, const Args&) {});
  root->AddCommand(leaf);
  Args full = {"x"};
  full.insert(full.end(), args.begin(), args.end());
  root->Execute(full);
  auto [parsed, messages] = options.inputs.Parse(inputs);
  Outcome run{parsed, messages.Messages(), leaf};
  // Validation runs only if parsing left no message. Otherwise a required input whose text was
  // refused would also be reported as missing, and the expected lists would need both messages.
  if (messages.IsEmpty()) run.messages = parsed.Validate(inputs).Messages();
  return run;
}

class InputsTest : public ::testing::Test {
 protected:
  // The default registry is shared by all tests in the process. Without the reset, the "input-b"
  // value set by one test would replace the manifest default in the "boolean default true" case.
  void TearDown() override { config::Default().Reset(); }
  utils::testing::TempDir dir_;
};

TEST_F(InputsTest, ParsingAndValidationTable) {
  // These two files sit on either side of the limit: exactly the limit is accepted, one byte more
  // is refused.
  std::string exact = dir_.Write("exact.txt", std::string(engine::kInputFileLimit, 'a'));
  std::string over = dir_.Write("over.txt", std::string(engine::kInputFileLimit + 1, 'a'));
  // Ends with a line break on purpose; the expected value shows that the content is taken as it
  // is, with nothing trimmed.
  std::string text = dir_.Write("text.txt", "line one\nline two\n");
  struct Case {
    std::string name;
    Json input;
    Args args;
    // Null stands for "no value stored". A value that parses but breaks a rule is still expected
    // here, together with its message.
    Json want;  // the parsed value, or null for none
    // Compared as a whole, so both the wording and the order count.
    std::vector<std::string> messages;
  };
  // Each row declares one input and gives one command line. Bounds of integers are truncated: a
  // minimum of 1.9 acts as 1, so 1 passes and 0 fails, and a maximum of 5.7 acts as 5, so 6 fails.
  // The decimal 3.0 matches the allowed value "3" because numbers are compared in shortest form.
  // The two letters in the byte-length row take four bytes, one over the maximum of 3. /dev/zero
  // never ends, so that row finishes only because reading stops just past the limit.
  const std::vector<Case> cases = {
      {"name kept, option lower-cased", {{"name", "Region"}}, {"--input-region", "eu"}, "eu", {}},
      {"string default", {{"name", "s"}, {"default", "abc"}}, {}, "abc", {}},
      {"list twice with comma",
       {{"name", "tags"}, {"isArray", true}},
       {"--input-tags", "a,b", "--input-tags", "c"},
       Json::array({"a,b", "c"}),
       {}},
      {"list once empty is absent, required reported",
       {{"name", "Tags"}, {"isArray", true}, {"required", true}},
       {"--input-tags", ""},
       nullptr,
       {"Flag input-tags is required."}},
      {"list default of one",
       {{"name", "l"}, {"isArray", true}, {"default", 5}},
       {},
       Json::array({"5"}),
       {}},
      {"list integers",
       {{"name", "n"}, {"isArray", true}, {"type", "Integer"}},
       {"--input-n", "1", "--input-n", "-2"},
       Json::array({1, -2}),
       {}},
      {"list element invalid",
       {{"name", "n"}, {"isArray", true}, {"type", "Integer"}},
       {"--input-n", "1", "--input-n", "x"},
       nullptr,
       {"flag input-n must be a valid integer"}},
      {"integer with sign", {{"name", "i"}, {"type", "Integer"}}, {"--input-i=+42"}, 42, {}},
      {"integer out of range",
       {{"name", "i"}, {"type", "Integer"}},
       {"--input-i=9223372036854775808"},
       nullptr,
       {"flag input-i must be a valid integer"}},
      {"integer min truncated passes",
       {{"name", "i"}, {"type", "Integer"}, {"minValue", 1.9}},
       {"--input-i=1"},
       1,
       {}},
      {"integer min truncated fails",
       {{"name", "i"}, {"type", "Integer"}, {"minValue", 1.9}, {"maxValue", 5}},
       {"--input-i=0"},
       0,
       {"Flag input-i must be greater or equal than 1."}},
      {"integer max",
       {{"name", "i"}, {"type", "Integer"}, {"maxValue", 5.7}},
       {"--input-i=6"},
       6,
       {"Flag input-i must be less or equal than 5."}},
      {"integer allowed values",
       {{"name", "i"}, {"type", "Integer"}, {"values", {{"1", "one"}, {"2", "two"}}}},
       {"--input-i=3"},
       3,
       {"Flag input-i does not fall within the list of allowed values."}},
      {"decimal exponent", {{"name", "d"}, {"type", "Decimal"}}, {"--input-d=2.5e3"}, 2500.0, {}},
      {"decimal bounds in shortest form",
       {{"name", "d"}, {"type", "Decimal"}, {"minValue", 1.5}, {"maxValue", 1e21}},
       {"--input-d=1"},
       1.0,
       {"Flag input-d must be greater or equal than 1.5."}},
      {"decimal above max",
       {{"name", "d"}, {"type", "Decimal"}, {"maxValue", 1e21}},
       {"--input-d=2e21"},
       2e21,
       {"Flag input-d must be less or equal than 1e+21."}},
      {"decimal allowed values",
       {{"name", "d"}, {"type", "Decimal"}, {"values", {{"2.5", ""}, {"3", ""}}}},
       {"--input-d=3.0"},
       3.0,
       {}},
      {"decimal NaN refused",
       {{"name", "d"}, {"type", "Decimal"}},
       {"--input-d=NaN"},
       nullptr,
       {"flag input-d must be a valid decimal"}},
      {"decimal infinity refused",
       {{"name", "d"}, {"type", "Decimal"}},
       {"--input-d=+Inf"},
       nullptr,
       {"flag input-d must be a valid decimal"}},
      {"decimal overflow refused",
       {{"name", "d"}, {"type", "Decimal"}},
       {"--input-d=1e400"},
       nullptr,
       {"flag input-d must be a valid decimal"}},
      {"boolean T", {{"name", "b"}, {"type", "Boolean"}}, {"--input-b=T"}, true, {}},
      {"boolean False", {{"name", "b"}, {"type", "Boolean"}}, {"--input-b=False"}, false, {}},
      {"boolean yes",
       {{"name", "b"}, {"type", "Boolean"}},
       {"--input-b=yes"},
       nullptr,
       {"flag input-b must be a valid boolean"}},
      {"boolean default true",
       {{"name", "b"}, {"type", "Boolean"}, {"default", true}},
       {},
       true,
       {}},
      {"date leap day",
       {{"name", "t"}, {"type", "Date"}},
       {"--input-t=2024-02-29"},
       "2024-02-29",
       {}},
      {"date not a day",
       {{"name", "t"}, {"type", "Date"}},
       {"--input-t=2023-02-29"},
       nullptr,
       {"flag input-t must be in date format (Example: 2006-01-02)"}},
      {"date short fields",
       {{"name", "t"}, {"type", "Date"}},
       {"--input-t=2024-2-1"},
       nullptr,
       {"flag input-t must be in date format (Example: 2006-01-02)"}},
      {"date time",
       {{"name", "t"}, {"type", "DateTime"}},
       {"--input-t=2024-01-02T23:59:59"},
       "2024-01-02T23:59:59",
       {}},
      {"date time hour 24",
       {{"name", "t"}, {"type", "DateTime"}},
       {"--input-t=2024-01-02T24:00:00"},
       nullptr,
       {"flag input-t must be in date and time format (Example: 2006-01-02T15:04:05)"}},
      {"unknown type",
       {{"name", "u"}, {"type", "Colour"}},
       {"--input-u=red"},
       nullptr,
       {"input type 'Colour' is not implemented"}},
      {"string rules in order",
       {{"name", "s"}, {"minLength", 3}, {"maxLength", 5}, {"values", {{"abcd", ""}}}},
       {"--input-s=ab"},
       "ab",
       {"Flag input-s does not fall within the list of allowed values.",
        "Flag input-s must be greater or equal than 3 characters long."}},
      {"string length counts bytes",
       {{"name", "s"}, {"maxLength", 3}},
       {"--input-s=\xC3\xA4\xC3\xA4"},
       "\xC3\xA4\xC3\xA4",
       {"Flag input-s must be less or equal than 3 characters long."}},
      {"required missing",
       {{"name", "Name"}, {"required", true}},
       {},
       nullptr,
       {"Flag input-name is required."}},
      {"multiline from file",
       {{"name", "cfg"}, {"view", "multiline"}},
       {"--input-cfg-file", text},
       "line one\nline two\n",
       {}},
      {"multiline both given",
       {{"name", "cfg"}, {"view", "multiline"}},
       {"--input-cfg", "x", "--input-cfg-file", text},
       nullptr,
       {"Input ambiguity. Both cfg and cfg-file have values"}},
      {"file of exactly the limit",
       {{"name", "cfg"}, {"view", "multiline"}},
       {"--input-cfg-file", exact},
       std::string(engine::kInputFileLimit, 'a'),
       {}},
      {"file over the limit",
       {{"name", "cfg"}, {"view", "multiline"}},
       {"--input-cfg-file", over},
       nullptr,
       {"Content size of " + over + " is over the limit of 10KB"}},
      {"endless file",
       {{"name", "cfg"}, {"view", "multiline"}},
       {"--input-cfg-file", "/dev/zero"},
       nullptr,
       {"Content size of /dev/zero is over the limit of 10KB"}},
      {"missing file",
       {{"name", "cfg"}, {"view", "multiline"}},
       {"--input-cfg-file", dir_ / "none.txt"},
       nullptr,
       {"Error when opening file for input 'cfg': open " + (dir_ / "none.txt") +
        ": no such file or directory"}},
  };
  for (const auto& c : cases) {
    // Adds the name of the row to any failure, which the shared assertions below could not tell
    // otherwise.
    SCOPED_TRACE(c.name);
    solution::InputList inputs = Inputs(Json::array({c.input}));
    // Builds a new command and new options for each row, so no option value carries over to the
    // next.
    Outcome run = BindAndParse(inputs, c.args);
    // Looked up by the declared name, such as "Region", and not by the lower-cased option name.
    // The pointer refers into `run`, which lives until the end of the row.
    const Json* got = run.parsed.Find(inputs[0].name);
    if (c.want.is_null()) {
      EXPECT_EQ(got, nullptr) << (got ? got->dump() : "");
    } else {
      // Must be fatal, since the next line dereferences the pointer. It ends the whole test, so
      // the rows after a failing one are not run.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(run.messages, c.messages);
  }
}

TEST_F(InputsTest, ConfigurationValuesBecomeDefaults) {
  // The configuration has to be set before the inputs are bound, because BindInputFlag reads it to
  // work out the defaults. The keys are option names without the leading dashes.
  config::Default().Set("input-b", "false");
  // One text becomes a list of two, split at the blank, and replaces the manifest default "x"
  // instead of adding to it.
  config::Default().Set("input-tags", "a b");
  // The path of a companion file can come from the configuration as well; the value is then the
  // content of the file.
  config::Default().Set("input-cfg-file", dir_.Write("c.txt", "from file"));
  solution::InputList inputs =
      Inputs(Json::array({{{"name", "b"}, {"type", "Boolean"}, {"default", true}},
                          {{"name", "tags"}, {"isArray", true}, {"default", Json::array({"x"})}},
                          {{"name", "cfg"}, {"view", "multiline"}}}));
  Outcome run = BindAndParse(inputs, {});
  // The configured text "false" arrives as a JSON boolean, which shows that configured values pass
  // through the same type conversion as options do.
  EXPECT_EQ(run.parsed.ToJson(),
            Json({{"b", false}, {"cfg", "from file"}, {"tags", Json::array({"a", "b"})}}));
  // The flag's default is the configured text, shown in quotes, and no longer the manifest's true.
  EXPECT_EQ(run.leaf->Flags().Find("input-b")->default_text, "\"false\"");
  EXPECT_EQ(run.leaf->Flags().Find("input-tags")->type, "stringArray");
  // A value on the command line wins over the configuration.
  EXPECT_EQ(*BindAndParse(inputs, {"--input-tags", "z"}).parsed.Find("tags"), Json::array({"z"}));
}

// A value is the user's when given on the command line, in the configuration (input
// document or environment) or as a file; a manifest default is not.
TEST_F(InputsTest, TellsWhichValuesTheUserGave) {
  // Each input below gets its value from a different source: option, configuration, file, list
  // default, list option and plain default.
  std::string notes = dir_.Write("notes.txt", "from file");
  solution::InputList inputs =
      Inputs(Json::array({{{"name", "byOption"}, {"default", "d"}},
                          {{"name", "byConfig"}, {"default", "d"}},
                          {{"name", "byFile"}, {"view", "multiline"}},
                          {{"name", "list"}, {"isArray", true}, {"default", Json::array({"x"})}},
                          {{"name", "listGiven"}, {"isArray", true}},
                          {{"name", "byDefault"}, {"default", 5}}}));
  // The key is lower-cased like the option, while the input keeps its declared name "byConfig" in
  // the parsed collection.
  config::Default().Set("input-byconfig", "c");
  Outcome run = BindAndParse(
      inputs, {"--input-byoption", "o", "--input-byfile-file", notes, "--input-listgiven", "a"});
  // Fatal because the checks below mean little if an input failed to parse.
  ASSERT_TRUE(run.messages.empty());
  for (const char* name : {"byOption", "byConfig", "byFile", "listGiven"}) {
    EXPECT_TRUE(run.parsed.IsGiven(name)) << name;
  }
  // Both inputs have a value that comes from the manifest alone: present, yet not the user's. This
  // is the difference between Has and IsGiven.
  for (const char* name : {"list", "byDefault"}) {
    EXPECT_TRUE(run.parsed.Has(name)) << name;
    EXPECT_FALSE(run.parsed.IsGiven(name)) << name;
  }
}

TEST_F(InputsTest, OptionsThatCannotBeOfferedFailOnlyTheCommandThatParses) {
  // "Region" and "region" both want the option input-region. "notes" is multi-line and takes
  // input-notes-file for its companion, which "notes-file" then finds in use. "bad name" contains
  // a blank, which no option name may have. Only "Region", "notes" and "ok" are bound.
  solution::InputList inputs = Inputs(Json::array({{{"name", "Region"}},
                                                   {{"name", "region"}},
                                                   {{"name", "notes"}, {"view", "multiline"}},
                                                   {{"name", "notes-file"}},
                                                   {{"name", "bad name"}},
                                                   {{"name", "ok"}, {"required", true}}}));
  // Binding never throws, so the command tree (and version, help) is still built.
  Outcome run = BindAndParse(inputs, {"--input-region", "eu", "--input-ok", "1"});
  // Messages follow the order in which the inputs are declared, and the first input to claim an
  // option keeps it.
  EXPECT_EQ(run.messages,
            (std::vector<std::string>{
                "input region cannot be offered as option --input-region: another input has "
                "that option",
                "input notes-file cannot be offered as option --input-notes-file: another input "
                "has that option",
                "input bad name cannot be offered as option --input-bad name: not a valid option "
                "name"}));
  // The inputs that could be bound are still parsed next to the reported problems, and the shared
  // option belongs to "Region".
  EXPECT_EQ(*run.parsed.Find("Region"), "eu");
}

}  // namespace
}  // namespace zandrel::cmd::instance
