/*
 * Covers the registry's layering through a fixture with a fake environment, and the conversions
 * directly through tables of values. The fixture's lookup reads a map that each test fills, so
 * results do not depend on the variables of the machine running them.
 */
#include "config/registry.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zandrel::config {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.SetEnvPrefix("ZANDREL");
    registry_.SetEnvKeyReplacer({{"-", "_"}});
    registry_.AutomaticEnv();
    // The lambda reads env_ through this, so a variable a test adds or changes after SetUp is
    // visible to the next read.
    registry_.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  std::map<std::string, std::string> env_;
  Registry registry_;
};

TEST_F(RegistryTest, NamesEnvironmentVariablesFromKeys) {
  EXPECT_EQ(registry_.EnvVarName("log-format"), "ZANDREL_LOG_FORMAT");
  // Mixed case in the key has no effect, since the name is upper-cased after the dashes are
  // replaced.
  EXPECT_EQ(registry_.EnvVarName("Input-Disk-Size"), "ZANDREL_INPUT_DISK_SIZE");
}

TEST_F(RegistryTest, ExplicitValueWinsOverEnvironmentAndKeysIgnoreCase) {
  env_["ZANDREL_NAME"] = "from-env";
  EXPECT_EQ(registry_.GetString("name"), "from-env");
  registry_.Set("NAME", "from-document");
  // The variable is still set at this point, so this shows the document's value hiding it rather
  // than replacing it.
  EXPECT_EQ(registry_.GetString("name"), "from-document");
  EXPECT_EQ(registry_.GetString("Name"), "from-document");
}

TEST_F(RegistryTest, EmptyVariableCountsAsUnset) {
  env_["ZANDREL_HOST"] = "";
  EXPECT_FALSE(registry_.IsSet("host"));
  EXPECT_FALSE(registry_.Get("host").has_value());
  EXPECT_EQ(registry_.GetString("host"), "");
}

TEST_F(RegistryTest, EnvironmentIsReadOnEveryLookupOnlyWhenSwitchedOn) {
  env_["ZANDREL_PORT"] = "8443";
  EXPECT_EQ(registry_.GetInt("port"), 8443);
  env_["ZANDREL_PORT"] = "9443";
  EXPECT_EQ(registry_.GetInt("port"), 9443);
  registry_.AutomaticEnv(false);
  // The variable still holds 9443; with the switch off it is not consulted and the read falls to
  // 0.
  EXPECT_EQ(registry_.GetInt("port"), 0);
}

TEST_F(RegistryTest, MissingKeysReadAsZeroValues) {
  EXPECT_EQ(registry_.GetString("nothing"), "");
  EXPECT_FALSE(registry_.GetBool("nothing"));
  EXPECT_EQ(registry_.GetInt("nothing"), 0);
  EXPECT_TRUE(registry_.GetStringSlice("nothing").empty());
  EXPECT_FALSE(registry_.Get("nothing").has_value());
}

TEST(Conversions, TypedReadsOfEachKindOfValue) {
  using json::Json;
  struct Case {
    Json value;
    std::string text;
    bool boolean;
    int64_t integer;
  };
  // Each row gives one value and its three readings, which follow separate rules. "42" is an
  // integer but not a boolean spelling, so it reads as false, while the number 443 reads as true
  // for being non-zero. " 5" gives 0 because leading blanks are not skipped, and 1e21 gives 0
  // because it exceeds the 64-bit range.
  const Case cases[] = {
      {Json("true"), "true", true, 0},
      {Json("True"), "True", true, 0},
      {Json("T"), "T", true, 0},
      {Json("1"), "1", true, 1},
      {Json("FALSE"), "FALSE", false, 0},
      {Json("yes"), "yes", false, 0},
      {Json("42"), "42", false, 42},
      {Json("-7"), "-7", false, -7},
      {Json("+7"), "+7", false, 7},
      {Json("12.5"), "12.5", false, 0},
      {Json("0x10"), "0x10", false, 0},
      {Json(" 5"), " 5", false, 0},
      {Json(true), "true", true, 1},
      {Json(false), "false", false, 0},
      {Json(443), "443", true, 443},
      {Json(2.9), "2.9", true, 2},
      {Json(1e21), "1e+21", true, 0},
      {Json::array({1, 2}), "", false, 0},
      {Json::object({{"a", 1}}), "", false, 0},
  };
  for (const auto& c : cases) {
    // Names the row's value in a failure message, as the expectations are shared by the whole
    // table.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ToText(c.value), c.text);
    EXPECT_EQ(ToBool(c.value), c.boolean);
    EXPECT_EQ(ToInt(c.value), c.integer);
  }
}

TEST(Conversions, TextListsFromListsAndWords) {
  using json::Json;
  EXPECT_EQ(ToTextList(Json::array({"a", 1, true})), (std::vector<std::string>{"a", "1", "true"}));
  EXPECT_EQ(ToTextList(Json("  create  instance\tnow ")),
            (std::vector<std::string>{"create", "instance", "now"}));
  // A bare number is neither a list nor a text, so it does not become a one-element list.
  EXPECT_TRUE(ToTextList(Json(5)).empty());
}

TEST_F(RegistryTest, ExplicitValuesKeepTheirType) {
  json::Json ctx = {{"owner", "o"}, {"taskId", 5}};
  registry_.Set("context", ctx);
  ASSERT_TRUE(registry_.Get("context").has_value());
  EXPECT_EQ(*registry_.Get("context"), ctx);
  // Reset must drop the explicit value and also leave the environment layer off; otherwise this
  // variable would show through and the key would still be set.
  env_["ZANDREL_CONTEXT"] = "{}";
  registry_.Reset();
  EXPECT_FALSE(registry_.Get("context").has_value());
}

}  // namespace
}  // namespace zandrel::config
