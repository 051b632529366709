/*
 * Checks manifest loading, lookups, defaults, error texts and the process-wide cache, mostly with
 * YAML written inline. Most tests build their own Manifest and are independent of each other. The
 * local manifest test is the exception: it changes the working directory and two caches, and has
 * to put them back for whatever runs next in the process.
 */
#include "solution/manifest.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "solution/folder.hpp"

namespace zandrel::solution {
namespace {

using ::testing::HasSubstr;

TEST(Manifest, MinimalManifestGetsEmptyListsAndWritesRuntimeAndPolicies) {
  Manifest m = LoadManifestFromText("name: backup\nvendor: acme\nversion: 1.2.0\n");
  EXPECT_TRUE(m.inputs.empty() && m.triggers.empty() && m.operations.empty() &&
              m.elements.empty() && m.tags.empty() && m.capabilities.empty() &&
              m.resources.empty() && m.metadata.empty());
  // Pins down which empty fields are still written. friendlyName, description, runtime, policies
  // and elements appear even when empty, while inputs, tags and the like vanish. Inside policies,
  // supportsMultipleInstances is written as false but tenantScoped is left out.
  EXPECT_EQ(json::Marshal(m),
            R"({"name":"backup","version":"1.2.0","vendor":"acme","friendlyName":"",)"
            R"("description":"","runtime":{},"policies":{"supportsMultipleInstances":false},)"
            R"("elements":[]})");
  EXPECT_EQ(m.Identifier(), "acme.backup-1.2.0");
  EXPECT_EQ(m.GetIdentifierWithSpecificVersion("*"), "acme.backup-*");
  EXPECT_EQ(GetEntityName("acme", "backup", ""), "acme.backup-");
}

// One document covers every record type. It includes on purpose an unknown key, two triggers for
// PreCreate and two operations called rotate, because the checks below depend on how those are
// treated.
TEST(Manifest, DecodesEveryPartFromYaml) {
  Manifest m = LoadManifestFromText(R"(
vendor: acme
name: backup
version: 1.2.0
osnVersion: 10.10
friendlyName: Backup
runtime: {sdkVersion: 2.0.0}
policies: {supportsMultipleInstances: true, upgradesFrom: "1.*", tenantScoped: true}
metadata: {team: storage, tier: 1}
tags: [a, b]
capabilities: [iso]
unknown-key: ignored
inputs:
  - name: size
    type: Integer
    minValue: 1
    maxValue: 10.5
    minLength: 0
    values: {small: Small, large: Large}
  - name: label
    view: multiline
    delete: true
triggers:
  - event: PreCreate
    action: pre
    timeout: 5
  - event: PostCreate
    action: post
  - event: PreCreate
    action: pre2
operations:
  - name: rotate
    friendlyName: Rotate
    action: rotate
    timeout: 10
    inputs:
      - name: force
  - name: rotate
    action: second
elements:
  - name: vm
    type: ivra
    spec: {cpu: 2, name: "x", enabled: true}
    triggers:
      - event: PostCreate
        action: after-vm
  - name: plugin
    type: ui-plugin
)");
  EXPECT_EQ(m.osn_version, "10.10");  // texts are taken as written
  EXPECT_EQ(m.runtime.sdk_version, "2.0.0");
  EXPECT_TRUE(m.policies.supports_multiple_instances);
  EXPECT_EQ(m.policies.upgrades_from, "1.*");
  // The tier is written as a number, but metadata maps to strings, so its text is kept.
  EXPECT_EQ(m.metadata.at("tier"), "1");
  ASSERT_EQ(m.inputs.size(), 2u);
  const Input& size = m.inputs.Get("size");
  EXPECT_EQ(size.type, "Integer");
  // Written as the integer 1 and read into an optional double.
  EXPECT_EQ(size.min_value, 1.0);
  EXPECT_EQ(size.max_value, 10.5);
  // A declared 0 is a set value and differs from an absent limit, which the next check shows for
  // max_length.
  EXPECT_EQ(size.min_length, 0);
  EXPECT_FALSE(size.max_length.has_value());
  EXPECT_EQ(size.values.at("large"), "Large");
  // The label input declares a view but no type, so it receives the default. The force input of
  // the rotate operation shows the same one level down.
  EXPECT_EQ(m.inputs.Get("label").type, "String");
  EXPECT_EQ(m.inputs.FilterForDeleted().size(), 1u);
  EXPECT_EQ(m.inputs.FilterForNotDeleted().front().name, "size");
  EXPECT_EQ(m.inputs.Find("nope"), nullptr);
  EXPECT_EQ(m.operations.front().inputs.front().type, "String");

  EXPECT_EQ(m.triggers.GetByEvent("PreCreate").size(), 2u);
  // Matches keep their order in the document: "pre" is at index 0 and "pre2" at index 1, although
  // a PostCreate trigger stands between them.
  EXPECT_EQ(m.triggers.GetByEvent("PreCreate")[1]->action, "pre2");
  EXPECT_TRUE(m.triggers.ContainsEvent("PostCreate"));
  EXPECT_FALSE(m.triggers.ContainsEvent("OnError"));
  EXPECT_EQ(m.operations.Get("rotate").action, "rotate");  // the first of equal names
  EXPECT_EQ(m.operations.String(), "rotate,rotate");

  const Element& vm = m.elements.Get("vm");
  // The spec is free-form, so its values keep their YAML types: 2 stays a number and true a
  // boolean, unlike the metadata above.
  EXPECT_EQ(vm.spec, (json::Json{{"cpu", 2}, {"name", "x"}, {"enabled", true}}));
  EXPECT_EQ(vm.triggers.front().action, "after-vm");
  EXPECT_TRUE(m.elements.HasAnyElementOfTypes({"role", "ivra"}));
  // Fails because of the second element, whose type is ui-plugin; the next check adds that type
  // and passes.
  EXPECT_FALSE(m.elements.HasAllElementsOfTypes({"ivra"}));
  EXPECT_TRUE(m.elements.HasAllElementsOfTypes({"ivra", "ui-plugin"}));
  EXPECT_TRUE(ElementList{}.HasAllElementsOfTypes({"ivra"}));
  EXPECT_FALSE(ElementList{}.HasAnyElementOfTypes({"ivra"}));

  // Get returns a reference into the record.
  m.elements.Get("plugin").description = "changed";
  EXPECT_EQ(m.elements.Find("plugin")->description, "changed");
}

TEST(Manifest, LookupErrors) {
  Manifest m;
  // Gives back the text of the error, or "no error" when nothing was thrown, so a missing
  // exception shows up as a failed comparison.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const errors::ZandrelError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { m.inputs.Get("a"); }), "input a does not exist");
  EXPECT_EQ(message([&] { m.operations.Get("b"); }), "operation b does not exist");
  EXPECT_EQ(message([&] { m.elements.Get("c"); }), "element c does not exist");
}

TEST(Manifest, DeclaredFalsyDefaultsAreKeptAndAbsentOnesLeftOut) {
  // The first three defaults are the ones a plain emptiness test would lose. The pair 2.5 and "5"
  // shows that quoting decides between a number and a string.
  Manifest m = LoadManifestFromText(R"(
name: n
vendor: v
version: 1.0.0
inputs:
  - {name: flag, type: Boolean, default: false}
  - {name: count, type: Integer, default: 0}
  - {name: text, default: ""}
  - {name: number, default: 2.5}
  - {name: quoted, default: "5"}
  - {name: none}
)");
  json::Json inputs = json::ToJson(m)["inputs"];
  EXPECT_EQ(inputs[0]["default"], json::Json(false));
  EXPECT_EQ(inputs[1]["default"], json::Json(0));
  EXPECT_EQ(inputs[2]["default"], json::Json(""));
  EXPECT_EQ(inputs[3]["default"], json::Json(2.5));
  EXPECT_EQ(inputs[4]["default"], json::Json("5"));
  // An input without a default holds null there, and the key is then left out altogether instead
  // of being written as null.
  EXPECT_FALSE(inputs[5].contains("default"));

  // The JSON form reads back to the same record, defaults included.
  Manifest back = json::FromJson<Manifest>(json::ToJson(m));
  // Manifest has no comparison operator, so the two records are compared through their JSON text.
  EXPECT_EQ(json::Marshal(back), json::Marshal(m));
}

TEST(Manifest, JsonFromTheSolutionEntityGetsTheSameDefaults) {
  Manifest m;
  // The key "Name" is capitalised and still fills name, so the JSON binding is more lenient about
  // case than the exact match used for YAML. An explicit empty type is treated like a missing one.
  json::Unmarshal(R"({"Name":"n","inputs":[{"name":"a"}],"operations":[{"name":"o",
                     "inputs":[{"name":"b","type":""}]}]})",
                  m);
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.inputs.front().type, "String");
  EXPECT_EQ(m.operations.front().inputs.front().type, "String");
  EXPECT_TRUE(m.elements.empty());
}

TEST(Manifest, DecodingFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message is only a fragment, matched anywhere in the error text. The quoted "yes" must
  // fail although the plain word is accepted, and "soon" stands on the third line, which checks
  // the conversion from zero-based line marks. The last case fails in the parser, before any field
  // is decoded.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"name: [a, b]\n", "line 1: cannot unmarshal !!seq into string"},
      {"policies: {supportsMultipleInstances: maybe}\n",
       "cannot unmarshal !!str `maybe` into bool"},
      {"policies: {supportsMultipleInstances: \"yes\"}\n",
       "cannot unmarshal !!str `yes` into bool"},
      {"triggers:\n  - event: PreCreate\n    timeout: soon\n", "line 3: cannot unmarshal"},
      {"just a text\n", "cannot unmarshal !!str `just a text` into solution.Manifest"},
      {"a: [\n", "yaml: line"},
  };
  for (const auto& c : cases) {
    try {
      LoadManifestFromText(c.text);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const errors::ZandrelError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
    }
  }
}

TEST(Manifest, BooleanFieldsTakeTheOlderSpellings) {
  // "True" is not among the older words; it is resolved as an ordinary YAML boolean. The other
  // four go through the fallback.
  for (const auto& [word, value] : std::vector<std::pair<std::string, bool>>{
           {"yes", true}, {"On", true}, {"NO", false}, {"off", false}, {"True", true}}) {
    Manifest m = LoadManifestFromText("policies: {supportsMultipleInstances: " + word + "}\n");
    EXPECT_EQ(m.policies.supports_multiple_instances, value) << word;
  }
}

TEST(Manifest, FriendlyTriggerEventNames) {
  EXPECT_EQ(GetFriendlyTriggerEventName("PreScope"), "pre-scoping");
  EXPECT_EQ(GetFriendlyTriggerEventName("OnError"), "on-error");
  // An event without an entry in the table comes back unchanged.
  EXPECT_EQ(GetFriendlyTriggerEventName("Custom"), "Custom");
}

TEST(Manifest, AgentAddonIsMatchedExactly) {
  Manifest m;
  m.vendor = "quorix";
  m.name = "solutions-agent";
  EXPECT_TRUE(m.IsAgentAddon());
  // A difference in case alone is enough to break the match.
  m.vendor = "Quorix";
  EXPECT_FALSE(m.IsAgentAddon());
}

TEST(Manifest, LocalManifestIsReadOnceAndFailuresAreNotKept) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("zandrel-manifest-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path previous = fs::current_path();
  fs::current_path(dir);
  // Both caches are cleared, since a folder or manifest remembered from an earlier test would hide
  // the new working directory.
  detail::ResetFolderCache();
  detail::ResetManifestCache();

  EXPECT_THROW(GetLocalManifest(), errors::ZandrelError);  // no manifest yet
  std::ofstream(dir / "manifest.yaml") << "name: [broken\n";
  EXPECT_THROW(GetLocalManifest(), errors::ZandrelError);  // unreadable: nothing kept
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the next call reads it. This load can succeed only if the two failures above left nothing
  // behind.
  std::ofstream(dir / "manifest.yaml") << "name: first\nvendor: v\nversion: 1.0.0\n";
  EXPECT_EQ(GetLocalManifest().name, "first");
  std::ofstream(dir / "manifest.yaml") << "name: second\n";
  // The file now says "second", so the old name proves that it was not read again.
  EXPECT_EQ(GetLocalManifest().name, "first");
  EXPECT_EQ(&GetLocalManifest(), &GetLocalManifestOrPanic());

  // The directory is left before it is removed, and the caches are cleared so that later tests do
  // not see its manifest.
  fs::current_path(previous);
  detail::ResetFolderCache();
  detail::ResetManifestCache();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zandrel::solution
