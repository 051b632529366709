// Property templates end to end through the dispatch: the spec is encoded, run through the
// engine with the context's facts and decoded into the kind's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "elements/element/element_test_fixture.hpp"
#include "elements/element/template.hpp"
#include "solution/org/entity_spec.hpp"

namespace zandrel::elements::element {
namespace {

using osn::testing::ErrorOf;
using testing::ElementSimTest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Target record of the test kind, with one field for each decoding case: plain text, integer
// coercion, strict boolean and map.
struct FieldsSpec {
  std::string text;
  int number = 0;  // the platform integer: the relaxed reader coerces texts into it
  bool flag = false;
  std::map<std::string, std::string> labels;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("text", &FieldsSpec::text), json::F("number", &FieldsSpec::number),
        json::F("flag", &FieldsSpec::flag), json::F("labels", &FieldsSpec::labels));
  }
};

// Set by the Create handler and read by the tests. It is a global because the kind is registered
// once per process and its handler captures no fixture.
FieldsSpec g_resolved;
constexpr const char* kFieldsKind = "test-fields";

void RegisterFieldsKind() {
  // SetUp runs before each test, but the registry of kinds lives as long as the process and
  // AddType throws on a name it already holds, so the registration must happen once.
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler only copies the decoded record, so g_resolved changes only when template, JSON
    // parse and decoding have all succeeded. Create is also the one handler that the Type
    // constructor insists on.
    Register<FieldsSpec>({.name = kFieldsKind,
                          .friendly_name = "Fields",
                          .create = [](Context&, FieldsSpec& spec) { g_resolved = spec; }});
  });
}

class TemplateTest : public ElementSimTest {
 protected:
  void SetUp() override {
    ElementSimTest::SetUp();
    RegisterFieldsKind();
    // The landing zone has to exist before the organization lookup below, which expects to find
    // it.
    Control().Post("/__sim/landing-zone", json::Json::object());
    auto orgs = solution::org::EntitySpec().GetRemoteTypes(client_)[0].FindEntities("");
    // A fatal assertion leaves SetUp here, before orgs[0] is read, and GoogleTest then skips the
    // test body but still runs TearDown.
    ASSERT_EQ(orgs.size(), 1u);
    organization_ = orgs[0].Object();
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the landing zone goes first, while the base fixture is still
    // up.
    Control().Delete("/__sim/landing-zone");
    ElementSimTest::TearDown();
  }

  // Resolves `spec` for the element "el"; answers the error text ("" on success).
  std::string Resolve(const json::Json& spec, bool with_facts = true) {
    // Back to the defaults, so that a failed run cannot show the record of the row before it.
    g_resolved = FieldsSpec{};
    auto manifest = ManifestOf({Elem("el", kFieldsKind, spec)});
    Context ctx = NewContext("el", manifest);
    // Without facts the context keeps the organization it was created with, which the last part of
    // Facts relies on to get an empty text.
    if (with_facts) ctx.organization = organization_;
    // Goes through the registry and Type::Run as a real operation does, so errors arrive with the
    // wrapping and wording that Run gives them.
    return ErrorOf([&] { GetManifestType(kFieldsKind)->Run(Operation::kCreate, ctx); });
  }

  instance::PropertyBagPtr Bag() {
    return record_->NewPropertyBag()->WithEncryption(crypto::NewCipher("user key"));
  }

  solution::org::Organization organization_;
};

// The edge cases of the language, one row each: the spec, the properties stored first, and the
// resolved field or the error.
TEST_F(TemplateTest, Table) {
  // Rows that expect an error leave check null, because no record is decoded for them.
  struct Case {
    const char* what;
    json::Json spec;
    json::Json properties;  // stored in plain form
    std::string error;      // "" for success; the error text contains it otherwise
    std::function<void(const FieldsSpec&)> check;
  };
  // Pasted unescaped between the quotes of the text field, this value would close the text after x
  // and add a second key, flag, with the value "true".
  const std::string injection = "x\", \"flag\": \"true";
  // Holds a quote, a backslash and a tab, one of each kind of character that output escaping must
  // handle and JSON decoding must give back unchanged.
  const std::string tricky = "say \"hi\" \\ back\tslash";
  // The spec is encoded as JSON before its actions are parsed. Double quotes inside an action
  // therefore reach the engine with a backslash in front, which it refuses, so specs use
  // backquotes. The random rows show that max is exclusive: 5 to 6 can only give 5, and 6 to 6 has
  // nothing to choose from and fails.
  const std::vector<Case> cases = {
      {"required missing",
       {{"text", "{{ property `db.address` | required }}"}},
       {},
       "property 'db.address' is missing",
       nullptr},
      {"required present",
       {{"text", "{{ property `db.address` | required }}"}},
       {{"db.address", "10.0.0.1"}},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.text, "10.0.0.1"); }},
      {"required, empty text is a value",
       {{"text", "{{ required (property `empty`) }}"}},
       {{"empty", ""}},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.text, ""); }},
      {"stored null is no value",
       {{"text", "{{ property `gone` | required }}"}},
       {{"gone", nullptr}},
       "property 'gone' is missing",
       nullptr},
      {"default when absent",
       {{"number", "{{ property `replicas` | default 3 }}"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.number, 3); }},
      {"default when present",
       {{"number", "{{ property `replicas` | default 3 }}"}},
       {{"replicas", 5}},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.number, 5); }},
      {"double quotes do not parse",
       {{"text", "{{ property \"db.address\" }}"}},
       {},
       "template: el:1:",
       nullptr},
      {"random number 5..6",
       {{"number", "{{ random `type:number` `min:5` `max:6` }}"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.number, 5); }},
      {"random number 6..6",
       {{"number", "{{ random `type:number` `min:6` `max:6` }}"}},
       {},
       "error calling random",
       nullptr},
      {"random bad integer",
       {{"number", "{{ random `type:number` `min:five` }}"}},
       {},
       "error calling random: min is not a decimal integer",
       nullptr},
      {"random argument without colon",
       {{"text", "{{ random `type` }}"}},
       {},
       "error calling random",
       nullptr},
      {"random unsupported type",
       {{"text", "{{ random `type:dice` }}"}},
       {},
       "random type 'dice'] is not supported",
       nullptr},
      {"random missing type",
       {{"text", "{{ random }}"}},
       {},
       "random type ''] is not supported",
       nullptr},
      {"random string defaults",
       {{"text", "{{ random `type:string` }}"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_THAT(s.text, MatchesRegex("[a-zA-Z0-9]{8}")); }},
      {"random string of the longest length",
       {{"text", "{{ random `type:string` `length:4096` }}"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.text.size(), 4096u); }},
      {"random string longer than the limit",
       {{"text", "{{ random `type:string` `length:2000000000` }}"}},
       {},
       "error calling random: length is out of range: at most 4096 characters",
       nullptr},
      {"random string whose class minimums add up beyond the limit",
       {{"text", "{{ random `type:string` `minDigits:4000` `minSymbols:4000` }}"}},
       {},
       "length is out of range",
       nullptr},
      {"symbols with & arrive escaped",
       {{"text",
         "{{ random `type:string` `minSymbols:12` `maxSymbols:12` `length:12` "
         "`maxLowerLetters:0` `maxUpperLetters:0` `maxDigits:0` `symbols:&` }}"}},
       {},
       "",
       [](const FieldsSpec& s) {
         // The length counts decoded characters: a chosen backslash is doubled on output and
         // becomes one again when the JSON is read.
         EXPECT_EQ(s.text.size(), 12u);
         EXPECT_THAT(s.text, MatchesRegex("[\\\\u026]+")) << s.text;
       }},
      {"multi-line text",
       {{"text", "{{ property `notes` }}"}},
       {{"notes", "line 1\nline 2\n"}},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.text, "line 1\nline 2\n"); }},
      {"quotes, backslashes and tabs",
       {{"text", "{{ property `q` }}"}},
       {{"q", tricky}},
       "",
       [tricky](const FieldsSpec& s) { EXPECT_EQ(s.text, tricky); }},
      {"injection stays one value",
       {{"text", "{{ property `name` }}"}},
       {{"name", injection}},
       "",
       [injection](const FieldsSpec& s) {
         EXPECT_EQ(s.text, injection);
         // The text alone would not prove the point: flag must also keep its default, showing that
         // the value added no key.
         EXPECT_FALSE(s.flag);
       }},
      {"1000000 into an integer field",
       {{"number", "{{ property `big` }}"}},
       {{"big", 1000000}},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.number, 1000000); }},
      {"osn port into an integer field",
       {{"number", "{{ osn `port` }}"}},
       {},
       "",
       [this](const FieldsSpec& s) { EXPECT_EQ(s.number, client_->Port()); }},
      {"True into a bool",
       {{"flag", "True"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_TRUE(s.flag); }},
      {"yes into a bool",
       {{"flag", "{{ property `answer` }}"}},
       {{"answer", "yes"}},
       "on field:flag: expected a boolean",
       nullptr},
      {"list where a map is wanted",
       {{"labels", {1, 2}}},
       {},
       "on field: labels: data element is "
       "not a map",
       nullptr},
      {"<, > and & outside actions",
       {{"text", "a<b>&c"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.text, "a<b>&c"); }},
      {"nested parentheses",
       {{"text", "{{ default `d` (default `c` (property `none`)) }}"}},
       {},
       "",
       [](const FieldsSpec& s) { EXPECT_EQ(s.text, "c"); }},
      {"unknown function",
       {{"text", "{{ nosuch `x` }}"}},
       {},
       "function \"nosuch\" not defined",
       nullptr},
      {"unclosed action", {{"text", "{{ property `x` "}}, {}, "unclosed action", nullptr},
      {"required of a plain value",
       {{"text", "{{ required `x` }}"}},
       {},
       "error calling required",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one record, so properties of the row before must go; otherwise "required
    // missing" could find a db.address left by another row.
    record_->properties->clear();
    for (auto it = c.properties.begin(); it != c.properties.end(); ++it) {
      Bag()->Set(it.key(), it.value());
    }
    std::string err = Resolve(c.spec);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      // The check is skipped after an unexpected error, since g_resolved then holds only defaults
      // and would add misleading failures.
      if (err.empty() && c.check) c.check(g_resolved);
    } else {
      // A fragment is enough because the engine puts the template name and line in front of many
      // messages.
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
}

TEST_F(TemplateTest, NestingIsBounded) {
  std::string deep = "{{ ";
  // 200 levels are well above kMaxNesting, which is 64. Opening and closing counts match, so depth
  // is the only thing left to complain about.
  for (int i = 0; i < 200; ++i) deep += "(";
  deep += "`x`";
  for (int i = 0; i < 200; ++i) deep += ")";
  deep += " }}";
  EXPECT_THAT(Resolve({{"text", deep}}), HasSubstr("nesting too deep"));
}

// Every fact key against the real client, landing zone, runtime record and request history.
TEST_F(TemplateTest, Facts) {
  // The request rows of the table expect the values given here, such as inv-7 and bob.
  record_->requests.push_back(instance::Request{instance::kStatusInProgress,
                                                instance::kOperationCreate, "", "inv-7", "bob",
                                                "2024-05-01T10:00:00.123456789Z", ""});
  // A reference into the record, not a copy: it must not be used once record_->runtime is reset
  // further down.
  const instance::Runtime& rt = *record_->runtime;
  // Wanted values come from the same client, organization and runtime objects that feed the
  // context. The "other" rows show that an unknown key of a known function gives an empty text and
  // not an error.
  struct Fact {
    std::string action;
    std::string want;
  } facts[] = {
      {"osn `host`", client_->Host()},
      {"osn `port`", std::to_string(client_->Port())},
      {"osn `version`", client_->ProductVersion().String()},
      {"osn `version.api`", client_->ApiVersion()},
      {"osn `thumbprint`", client_->Thumbprint()},
      {"osn `certificates`", client_->Certificates()},
      {"osn `other`", ""},
      {"org `id`", organization_.id},
      {"org `name`", organization_.name},
      {"org `other`", ""},
      {"runtime `env`", rt.environment},
      {"runtime `sdk.version`", rt.sdk_version},
      {"runtime `toolchain.version`", rt.toolchain_version},
      {"runtime `other`", ""},
      {"instance `name`", "prod"},
      {"instance `other`", ""},
      {"request `operation`", "CREATE"},
      {"request `invocation.id`", "inv-7"},
      {"request `owner`", "bob"},
      {"request `date`", "2024-05-01T10:00:00.123456789Z"},
      {"request `other`", ""},
  };
  for (const Fact& f : facts) {
    EXPECT_EQ(Resolve({{"text", "{{ " + f.action + " }}"}}), "") << f.action;
    EXPECT_EQ(g_resolved.text, f.want) << f.action;
  }
  // The table compares a fact with its own source, so two empty texts would pass as equal. These
  // checks rule that out for one organization and one runtime field.
  EXPECT_FALSE(organization_.id.empty());
  EXPECT_FALSE(rt.toolchain_version.empty());

  // Without landing zone, runtime record or requests: empty texts.
  record_->requests.clear();
  record_->runtime.reset();
  for (const char* action : {"org `name`", "runtime `env`", "request `owner`"}) {
    json::Json spec = {{"text", std::string("{{ ") + action + " }}"}};
    // Passing false keeps the organization out of the context. Missing facts must resolve without
    // an error, hence both the empty error and the empty field.
    EXPECT_EQ(Resolve(spec, false), "") << action;
    EXPECT_EQ(g_resolved.text, "") << action;
  }
}

// A secure value is decrypted for the template but never shown: not in the error of a field that
// refuses it, not in any log record, even at trace level. An undecryptable one is no value.
TEST_F(TemplateTest, SecretsStayHidden) {
  const std::string secret = "s3cret-Value-4711";
  Bag()->SetSecure("pw", secret);
  // Shows first that decryption works. If the property resolved to nothing, the later checks that
  // the secret is absent would pass without proving anything.
  EXPECT_EQ(Resolve({{"text", "{{ property `pw` }}"}}), "");
  EXPECT_EQ(g_resolved.text, secret);

  std::ostringstream log;
  logging::Configuration c;
  // Trace is the most talkative level, and both outputs go to the same stream, so one search
  // covers whatever is logged.
  c.level = logging::LogLevel::kTrace;
  c.out = &log;
  c.err = &log;
  logging::Configure(c);
  std::string err = Resolve({{"flag", "{{ property `pw` }}"}});
  std::string number_err = Resolve({{"number", "{{ property `pw` }}"}});
  // The configuration holds a pointer to the local stream, so the default must be restored before
  // the stream is destroyed at the end of the test.
  logging::Configure(logging::Configuration{});
  EXPECT_EQ(err, "on field:flag: expected a boolean");
  EXPECT_THAT(number_err, HasSubstr("on field:number"));
  for (const std::string& text : {err, number_err, log.str()}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    // The shorter fragment also catches a message that quotes only the beginning of the value.
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  }
  // An empty log would contain no secret either, so the search above counts only if something was
  // written.
  EXPECT_THAT(log.str(), Not(::testing::IsEmpty())) << "trace records were written";

  (*record_->properties)["broken"] = "secure@not-cipher-text";
  // The stored text is marked as secure but cannot be decrypted. The brackets make the empty
  // result visible and show that the rest of the text survives.
  EXPECT_EQ(Resolve({{"text", "[{{ property `broken` }}]"}}), "");
  EXPECT_EQ(g_resolved.text, "[]");
  // The same property piped into required fails like an absent one, and the message names the key
  // without the stored text.
  EXPECT_EQ(Resolve({{"text", "{{ property `broken` | required }}"}}),
            "property 'broken' is missing");
}

TEST(EncodeSpecText, SortedKeysAndEscapes) {
  json::Json spec = json::Json::parse(R"({"b": "x<y>&z", "a": {"d": 1, "c": "q\"\\"}})");
  EXPECT_EQ(EncodeSpecText(spec), R"({"a":{"c":"q\"\\","d":1},"b":"x\u003cy\u003e\u0026z"})");
  // The byte FF is not valid UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD, instead of
  // making the encoding fail.
  EXPECT_EQ(EncodeSpecText(json::Json{{"t", std::string("a\xff")}}), "{\"t\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace zandrel::elements::element
