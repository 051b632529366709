/*
 * Checks a JSON layer through small structs whose JsonFields tables tie keys to members. Marshal,
 * Unmarshal, UnmarshalRelaxed and MapDecode work over the same table in Outer, which shows how
 * they differ on empties, nulls and mismatched types. The later tests cover number and time texts,
 * the nesting limit of Parse and ParseStream, and member order. Many expectations are exact texts,
 * so a reworded message or a changed order fails here. Each test builds its own values and shares
 * no state with the others.
 */
#include "json/binding.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <map>

#include "json/text.hpp"
#include "json/time.hpp"

namespace zandrel::json {
namespace {

struct Inner {
  std::string name;
  int count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &Inner::name), F("count", &Inner::count, kOmitEmpty));
  }
};

struct Base {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(F("id", &Base::id)); }
};

struct Outer {
  Base base;
  std::string title;
  bool enabled = false;
  double ratio = 0;
  int16_t big = 0;   // sized: the relaxed reader leaves it to the standard reader
  int64_t wide = 0;  // sized as well, though it is the platform's long
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  std::vector<std::string> tags;
  Json extra;
  // Marshal writes members in the order of this table, not of the declarations. The empty key with
  // kInline puts the members of Base directly into the outer object.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("", &Outer::base, kInline), F("title", &Outer::title), F("enabled", &Outer::enabled),
        F("ratio", &Outer::ratio, kOmitEmpty), F("big", &Outer::big, kOmitEmpty),
        F("wide", &Outer::wide, kOmitEmpty), F("inner", &Outer::inner), F("items", &Outer::items),
        F("counts", &Outer::counts, kOmitEmpty), F("tags", &Outer::tags, kNullIfEmpty),
        F("extra", &Outer::extra, kOmitEmpty));
  }
};

TEST(Binding, WritesFieldsInOrderWithOmissionsAndNulls) {
  Outer o;
  o.base.id = "x";
  o.title = "<t>";
  o.items.push_back({"a", 0});
  EXPECT_EQ(
      Marshal(o),
      R"({"id":"x","title":"\u003ct\u003e","enabled":false,"inner":null,"items":[{"name":"a"}],"tags":null})");
}

TEST(Binding, ReadsKeysIgnoringCaseWithExactMatchPreferred) {
  Outer o;
  // "ID" reaches the inlined Base by case folding. "TITLE" and "title" both fit one member, and
  // the exact spelling must win. The key "unknown" matches nothing and must not raise an error.
  Unmarshal(R"({"ID":"i","TITLE":"folded","title":"exact","Inner":{"NAME":"n","count":3},
              "unknown":1,"counts":{"b":2,"a":1},"extra":{"z":1,"a":[1,2]}})",
            o);
  EXPECT_EQ(o.base.id, "i");
  EXPECT_EQ(o.title, "exact");
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->name, "n");
  EXPECT_EQ(o.inner->count, 3);
  EXPECT_EQ(o.counts.at("a"), 1);
  // Generic values are written with sorted keys, like maps.
  EXPECT_EQ(Dump(ToJson(o.extra)), R"({"a":[1,2],"z":1})");
}

TEST(Binding, NullResetsReferencesAndKeepsPlainValues) {
  Outer o;
  // The members start out filled, so that a null which clears them can be told from one that
  // leaves them alone.
  o.title = "keep";
  o.inner = Inner{"n", 1};
  o.tags = {"t"};
  Unmarshal(R"({"title":null,"inner":null,"tags":null})", o);
  EXPECT_EQ(o.title, "keep");
  EXPECT_FALSE(o.inner.has_value());
  EXPECT_TRUE(o.tags.empty());
}

TEST(Binding, TypeMismatchNamesTheField) {
  Outer o;
  try {
    Unmarshal(R"({"inner":{"count":"5"}})", o);
    FAIL();
  } catch (const DecodeError& e) {
    // The message gives the dotted path from the outermost object, so a nested member is reported
    // as inner.count and not just count.
    EXPECT_STREQ(e.what(), "json: cannot unmarshal string into field inner.count of type integer");
  }
  // A fraction must not be cut down to fit an integer member: 5.5 throws and does not become 5.
  EXPECT_THROW(Unmarshal(R"({"big":5.5})", o), DecodeError);
  EXPECT_THROW(Unmarshal(R"({"title":1} x)", o), DecodeError);
}

TEST(Binding, RelaxedReaderConvertsTexts) {
  Outer o;
  // Conversion goes both ways, from text to bool or number and from number to text, and it also
  // applies inside list items and map values. A null map value still creates its key, with the
  // value 0.
  UnmarshalRelaxed(R"({"enabled":"True","ratio":"2.5","title":7,"items":[{"name":5,"count":"4"}],
                      "counts":{"a":"3","b":null}})",
                   o);
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.ratio, 2.5);
  EXPECT_EQ(o.title, "7");
  EXPECT_EQ(o.items.at(0).name, "5");
  EXPECT_EQ(o.items.at(0).count, 4);
  EXPECT_EQ(o.counts.at("a"), 3);
  EXPECT_EQ(o.counts.at("b"), 0);
}

TEST(Binding, RelaxedReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"enabled":"yes"})", "on field:enabled: expected a boolean"},
      {R"({"tags":"x"})", "on field: tags: data element is not an array"},
      {R"({"counts":[1]})", "on field: counts: data element is not a map"},
      {R"({"big":"5"})", "json: cannot unmarshal string into field big of type integer"},
      {R"({"wide":"5"})", "json: cannot unmarshal string into field wide of type integer"},
      {R"({"ratio":"NaN"})", "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    Outer o;
    try {
      UnmarshalRelaxed(c.text, o);
      // ADD_FAILURE neither throws nor returns, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      // A case with a null message would only ask that something is thrown.
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.text;
      }
    }
  }
}

TEST(Binding, MapDecodeKeepsEmptiesAndFlattensInline) {
  Outer o;
  o.base.id = "x";
  // The omit and null flags play no part here: zero numbers, the empty map and the empty list all
  // appear as they are. The id of the inlined Base sits at the top level, and the keys come out
  // sorted.
  Json m = MapDecode(o, "json");
  EXPECT_EQ(
      Dump(m),
      R"({"big":0,"counts":{},"enabled":false,"extra":null,"id":"x","inner":null,"items":[],"ratio":0,"tags":[],"title":"","wide":0})");
}

// The fourth argument of F is a second key. MapDecode uses it by default, while passing "json"
// selects the first one, under which "-" has no effect.
struct Tagged {
  std::string name;
  std::string hidden;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &Tagged::name, 0, "title"),
                           F("hidden", &Tagged::hidden, 0, "-"));
  }
};

TEST(Binding, MapDecodeLeavesOutFieldsKeyedDash) {
  Tagged t{"n", "h"};
  EXPECT_EQ(Dump(MapDecode(t)), R"({"title":"n"})");
  EXPECT_EQ(Dump(MapDecode(t, "json")), R"({"hidden":"h","name":"n"})");
}

// The cases sit on both sides of the switch to exponent form: 1e20 is written out but 1e21 is not,
// and 0.0001 is written out but 0.00001 is not.
TEST(Text, FloatsInShortestForm) {
  EXPECT_EQ(FormatFloat(5), "5");
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(1000000), "1000000");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat(-2.25), "-2.25");
}

TEST(Time, Rfc3339RoundTrip) {
  auto t = ParseRfc3339("2024-05-01T10:00:00.500+02:00");
  ASSERT_TRUE(t.has_value());
  // The offset is taken off to reach UTC, so 10:00 at +02:00 becomes 08:00, and the fraction .500
  // loses its trailing zeros.
  EXPECT_EQ(FormatRfc3339Nano(*t), "2024-05-01T08:00:00.5Z");
  EXPECT_FALSE(ParseRfc3339("2024-05-01 10:00:00Z").has_value());
}

TEST(Time, YearsBeyondTheClockAreRefusedClearly) {
  // With nanosecond ticks this is the last second accepted: 9223372035 s after 1970, one whole
  // second below the largest count.
  EXPECT_TRUE(ParseRfc3339("2262-04-11T23:47:15Z").has_value());
  EXPECT_TRUE(ParseRfc3339("1678-01-01T00:00:00Z").has_value());
  for (const char* text :
       {"2263-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRfc3339(text).has_value());
    TimePoint t;
    try {
      // ParseRfc3339 only returns nothing, while FromJson must tell a well-formed but unreachable
      // time from a malformed one.
      FromJson(Json(text), t);
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find("outside the supported range"), std::string::npos)
          << e.what();
    }
  }
}

TEST(Parse, DeepNestingIsRefusedBeforeTheValueIsBuilt) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += R"({"a":)";
    return text + "1" + std::string(5000, '}');
  }();
  // Lists and objects are tried separately, since both kinds of nesting must count towards the
  // limit.
  for (const std::string* text : {&deep, &deep_object}) {
    try {
      Parse(*text);
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "json: value nested deeper than 1000 levels");
    }
    std::istringstream in(*text);
    EXPECT_THROW(ParseStream(in), DecodeError);
  }
  // Exactly kMaxDepth levels are still accepted.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(Parse(ok));
  // ParseStream stops after the first value and leaves the rest unread, whereas Parse refuses text
  // after the value.
  std::istringstream in(ok + " trailing");
  EXPECT_TRUE(ParseStream(in).is_array());
  EXPECT_THROW(Parse("[1] 2"), DecodeError);
}

TEST(Parse, BuildsWhatTheStandardReaderBuilds) {
  // Members are appended without a look-up; a key given twice still keeps its first place and
  // takes its last value.
  for (const char* text :
       {R"({"b":1,"a":{"x":[1,2,{"y":null}],"x":"again"},"b":2,"c":[],"":true})",
        R"([{"k":1,"k":2,"k":3},{},"s",-1,2.5,18446744073709551615])", R"("top")", "null"}) {
    SCOPED_TRACE(text);
    Json standard = Json::parse(text);
    EXPECT_EQ(Parse(text), standard);
    // Comparing the dumps too pins the order of members in the written text.
    EXPECT_EQ(Parse(text).dump(), standard.dump());
  }
  EXPECT_THROW(Parse(R"({"a":1,})"), DecodeError);
}

TEST(Write, LargeObjectsKeepEveryKeyOnceInOrder) {
  std::map<std::string, int> map;
  // 7919 shares no factor with 5000, so the products modulo 5000 hit each number from 0 to 4999
  // once, in scattered order (0, 2919, 838, ...). The map therefore gets 5000 different keys.
  for (int i = 0; i < 5000; ++i) map[std::to_string(i * 7919 % 5000)] = i;
  Json written = ToJson(map);
  // The sizes must agree before the loop, because it advances the map iterator without checking
  // for the end.
  ASSERT_EQ(written.size(), map.size());
  auto it = map.begin();
  for (const auto& [key, value] : written.items()) {
    EXPECT_EQ(key, it->first);
    EXPECT_EQ(value, it->second);
    ++it;
  }
  Json shuffled = Parse(Dump(written));
  EXPECT_EQ(SortedKeys(shuffled), written);
  // Starts as null and becomes an object with the first member. Later members go to the end,
  // unsorted.
  Json appended;
  AppendNewMember(appended, "z", 1);
  AppendNewMember(appended, "a", 2);
  EXPECT_EQ(appended.dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace zandrel::json
