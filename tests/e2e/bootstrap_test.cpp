// `bootstrap` end to end: the zandrel binary against ostrane-sim, in a signed add-on folder.
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

// Listed in the order bootstrap creates the types. The entries pair by position with kTypeNames,
// so a change to one list needs the same change in the other.
const std::vector<std::string> kTypeNamespaces = {"solutions_add_on", "solutions_add_on_request",
                                                  "solutions_add_on_task", "solutions_add_on_saga",
                                                  "solutions_add_on_instance"};

// The names used in log messages. They can't be derived from the namespaces: the type with "saga"
// in its namespace is shown as "Transaction".
const std::vector<std::string> kTypeNames = {"Solution Add-On", "Solution Add-On Request",
                                             "Solution Add-On Task", "Solution Add-On Transaction",
                                             "Solution Add-On EntityInstance"};

// Gives a mark for Journal(since), so a test can look at just the requests made after this point.
// An empty journal gives 0, the same value that other calls use to read from the start.
int64_t LastSeq(support::SimControl& control) {
  SimJson journal = control.Journal();
  return journal.empty() ? 0 : journal.back()["seq"].get<int64_t>();
}

// The type creations and role-right updates after `since`, in the order received: "type <nss>"
// and "grant".
std::vector<std::string> TypeAndGrantEvents(support::SimControl& control, int64_t since) {
  std::vector<std::string> events;
  for (const auto& entry : control.Journal(since)) {
    const std::string method = entry["method"];
    const std::string path = entry["path"];
    // The whole path is compared, so a longer path below entityTypes does not count as a creation.
    if (method == "POST" && path == "/cloudapi/1.0.0/entityTypes") {
      // The journal keeps the request body as text, so it is parsed here to find which type was
      // created.
      events.push_back("type " +
                       SimJson::parse(entry["body"].get<std::string>())["nss"].get<std::string>());
    } else if (method == "PUT" && path.find("/rights") != std::string::npos &&
               path.find("/roles/") != std::string::npos) {
      // An update counts when its path contains both "/roles/" and "/rights". The event does not
      // record which role or rights were involved.
      events.push_back("grant");
    }
  }
  return events;
}

// The ids of the rights of the type namespace (and its ":admin" namespace).
std::set<std::string> NamespaceRightIds(const SimJson& state, const std::string& nss) {
  // The comparison below is for equality on purpose: "solutions_add_on" is also the start of the
  // other four namespaces, so a prefix match would mix in their rights.
  const std::string ns = "urn:tarvex:type:quorix:" + nss;
  std::set<std::string> ids;
  for (const auto& right : state["rights"]) {
    // A right without a service namespace reads as empty text, which equals neither of the two
    // names.
    const std::string service = right.value("serviceNamespace", "");
    if (service == ns || service == ns + ":admin") ids.insert(right["id"].get<std::string>());
  }
  return ids;
}

// Returns a reference into the given state, so the caller has to keep that state alive while using
// the role. Passing the result of State() directly would leave the reference dangling.
const SimJson& RoleNamed(const SimJson& state, const std::string& name) {
  for (const auto& role : state["roles"]) {
    // A global role may carry the same name, so it is skipped in favour of the tenant's own.
    if (role["name"] == name && !role["global"].get<bool>()) return role;
  }
  throw std::runtime_error("no tenant role " + name);
}

// Gives the ids in the server's order, every version included. Tests therefore compare them
// without regard to order, or by count.
std::vector<std::string> TypeIds(const SimJson& state) {
  std::vector<std::string> ids;
  for (const auto& type : state["rde"]["types"]) ids.push_back(type["id"]);
  return ids;
}

TEST(BootstrapTest, EmptyServerGetsTheFiveTypesInOrderWithGrantsAndASecondRunCreatesNothing) {
  AddonFixture env(ZANDREL_BIN);
  // With the JSON format the log records on standard output can be parsed one by one and compared
  // by field.
  ProcessResult first = env.Run({"bootstrap", "--log-format", "json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  // One info record per type, in order, naming the version created.
  std::vector<std::string> created;
  for (const auto& record : support::JsonLogRecords(first.out)) {
    if (record["level"] != "info") continue;
    created.push_back(record["msg"]);
    // A record without a version reads as empty text and fails the comparison, instead of
    // throwing.
    EXPECT_EQ(record.value("version", ""), "1.0.0") << record.dump();
  }
  std::vector<std::string> expected_created;
  // The first expected message is "Creating Solution Add-On type".
  for (const auto& name : kTypeNames) expected_created.push_back("Creating " + name + " type");
  EXPECT_EQ(created, expected_created);
  // Each type is created and then its namespace's rights are granted (the rights of a type that
  // does not exist yet add nothing); last come the rights of the solutions organization's type.
  // The administrator holds the base rights already.
  EXPECT_THAT(
      TypeAndGrantEvents(env.control(), 0),
      ElementsAre("type solutions_add_on", "grant", "type solutions_add_on_request", "grant",
                  "type solutions_add_on_task", "grant", "type solutions_add_on_saga", "grant",
                  "type solutions_add_on_instance", "grant", "grant"));

  // Fetched once after the run and kept, because the role below is a reference into it.
  SimJson state = env.control().State();
  std::vector<std::string> expected_ids;
  for (const auto& nss : kTypeNamespaces) {
    expected_ids.push_back("urn:tarvex:type:quorix:" + nss + ":1.0.0");
  }
  // Order is ignored here, since the journal check above has already proved the order of creation.
  EXPECT_THAT(TypeIds(state), ::testing::UnorderedElementsAreArray(expected_ids));
  const SimJson& role = RoleNamed(state, "System Administrator");
  std::set<std::string> held(role["rights"].begin(), role["rights"].end());
  std::vector<std::string> granted = kTypeNamespaces;
  // This namespace is not among the five types created, but its rights are granted as well, by the
  // last grant in the list above.
  granted.push_back("solutions_organization");
  for (const auto& nss : granted) {
    std::set<std::string> wanted = NamespaceRightIds(state, nss);
    // The count guards the loop below: with an empty set it would pass without checking a single
    // right.
    EXPECT_EQ(wanted.size(), 5u) << nss;
    for (const auto& id : wanted) EXPECT_TRUE(held.count(id)) << nss << " " << id;
  }

  // A second run finds every type (debug lines name the version) and writes nothing.
  int64_t since = LastSeq(env.control());
  // Debug level is needed because the "Found existing" records are not logged at info level.
  ProcessResult second = env.Run({"bootstrap", "--debug", "--log-format", "json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(support::LogMessages(second.out, "info"), ::testing::IsEmpty());
  std::vector<std::string> found;
  for (const auto& record : support::JsonLogRecords(second.out)) {
    const std::string msg = record["msg"];
    // A position of 0 means the message starts with this text. Other debug records are skipped.
    if (msg.rfind("Found existing ", 0) != 0) continue;
    EXPECT_EQ(record["level"], "debug");
    EXPECT_EQ(record.value("version", ""), "1.0.0");
    found.push_back(msg);
  }
  std::vector<std::string> expected_found;
  for (const auto& name : kTypeNames) expected_found.push_back("Found existing " + name + " type");
  EXPECT_EQ(found, expected_found);
  // Looks just at requests after the mark, so the creations and grants of the first run don't
  // count.
  EXPECT_THAT(TypeAndGrantEvents(env.control(), since), ::testing::IsEmpty());
  EXPECT_TRUE(env.control().Journal(since, "/cloudapi/1\\.0\\.0/interfaces.*", "POST").empty());
  EXPECT_EQ(TypeIds(env.control().State()).size(), 5u);
}

// A type of the same namespace but another version must neither satisfy the lookup nor be
// replaced.
TEST(BootstrapTest, OtherVersionOfATypeStaysAndTheOwnVersionIsCreatedBesideIt) {
  AddonFixture env(ZANDREL_BIN);
  // Puts the older version on the server through the control interface, before the command runs.
  env.control().Post("/__sim/rde/types", {{"name", "Solution Add-On"},
                                          {"vendor", "quorix"},
                                          {"nss", "solutions_add_on"},
                                          {"version", "0.9.0"},
                                          {"schema", {{"type", "object"}}}});
  ProcessResult r = env.Run({"bootstrap"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With "type" directly after the name, the message can't belong to one of the four longer type
  // names.
  EXPECT_THAT(r.out, HasSubstr("Creating Solution Add-On type "));
  std::vector<std::string> ids = TypeIds(env.control().State());
  EXPECT_THAT(ids, ::testing::Contains("urn:tarvex:type:quorix:solutions_add_on:0.9.0"));
  EXPECT_THAT(ids, ::testing::Contains("urn:tarvex:type:quorix:solutions_add_on:1.0.0"));
  // Five types created by the run plus the one placed beforehand make six.
  EXPECT_EQ(ids.size(), 6u);
}

// Logs in as a user whose role starts without the needed rights. In the first test the
// administrator held the base rights already, so this test covers the path where they have to be
// added.
TEST(BootstrapTest, GrantsTheBaseRightsToARoleThatLacksThem) {
  AddonFixture env(ZANDREL_BIN);
  env.control().Post(
      "/__sim/users",
      {{"name", "author"}, {"password", "pw"}, {"org", "System"}, {"roles", {"Catalog Author"}}});
  support::RunOptions options;
  // Keeps the fixture from adding its own connection options, because the edited copy below takes
  // their place.
  options.connection = false;
  std::vector<std::string> args = {"bootstrap"};
  // Swaps user name and password by value, so this depends on the fixture's default login. The
  // loop takes each argument by copy in order to change it.
  for (std::string arg : env.ConnectionArgs()) {
    if (arg == "admin") arg = "author";
    if (arg == "secret") arg = "pw";
    args.push_back(arg);
  }
  ProcessResult r = env.Run(args, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  SimJson state = env.control().State();
  const SimJson& role = RoleNamed(state, "Catalog Author");
  std::set<std::string> held(role["rights"].begin(), role["rights"].end());
  // Base rights are matched by bundle key; a right the role lacked before is there now.
  std::set<std::string> held_keys;
  for (const auto& right : state["rights"]) {
    // The role lists right ids, while the expected names are bundle keys, so the keys are looked
    // up through the server's full list of rights.
    if (held.count(right["id"].get<std::string>())) {
      held_keys.insert(right.value("bundleKey", ""));
    }
  }
  for (const char* key : {"RIGHT_ROLE_CRUD", "RIGHT_SERVICE_ACCOUNT_MANAGE",
                          "RIGHT_UI_PLUGIN_MANAGE", "RIGHT_CERT_LIBRARY_MANAGE"}) {
    EXPECT_TRUE(held_keys.count(key)) << key;
  }
  for (const auto& nss : kTypeNamespaces) {
    for (const auto& id : NamespaceRightIds(state, nss)) EXPECT_TRUE(held.count(id)) << nss;
  }
}

// When options are missing or the manifest is altered, the command must stop before it sends a
// single request about types.
TEST(BootstrapTest, FailuresBeforeAnyTypeIsTouched) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Whether the fixture adds its connection options to the command line.
    bool connection;
    // Whether the manifest is changed before the run, so that it no longer matches its signature.
    bool tamper;
    std::string message;
  };
  // The first case expects two lines: the missing host and the missing login are reported
  // together, not one per attempt.
  const std::vector<Case> cases = {
      {"no connection options",
       {"bootstrap", "--accept"},
       false,
       false,
       "Flag host is required.\nOstrane API token or username and password is required."},
      {"altered manifest",
       {"bootstrap"},
       true,
       true,
       "Vendor certificate validation failed for file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddonFixture env(ZANDREL_BIN);
    if (c.tamper) {
      std::string manifest = support::ReadText(env.addon().path() / "manifest.yaml");
      support::WriteText(env.addon().path() / "manifest.yaml", manifest + "description: x\n");
    }
    support::RunOptions options;
    options.connection = c.connection;
    ProcessResult r = env.Run(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The pattern covers reads as well as writes, so not even a lookup of existing types may have
    // been sent.
    EXPECT_TRUE(env.control().Journal(0, ".*/entityTypes.*").empty());
  }
}

TEST(BootstrapTest, PreparingCommandsLeadTheRootAndGetListsItsLeaves) {
  AddonFixture env(ZANDREL_BIN);
  support::RunOptions options;
  // Help is printed without connection options, so none are passed.
  options.connection = false;
  ProcessResult root = env.Run({"--help"}, options);
  ASSERT_EQ(root.exit_code, 0) << root.err;
  // The line break, the two spaces before the name and the space after it match an entry of the
  // command list, not the same word inside a description.
  std::size_t trust = root.out.find("\n  trust "), bootstrap = root.out.find("\n  bootstrap "),
              get = root.out.find("\n  get ");
  ASSERT_NE(trust, std::string::npos) << root.out;
  EXPECT_LT(trust, bootstrap);
  EXPECT_LT(bootstrap, get);
  EXPECT_THAT(root.out, HasSubstr("Bootstrap Ostrane with Solutions Add-On platform"));

  ProcessResult group = env.Run({"get", "--help"}, options);
  ASSERT_EQ(group.exit_code, 0) << group.err;
  std::size_t instances = group.out.find("\n  instances "),
              certificates = group.out.find("\n  certificates ");
  ASSERT_NE(instances, std::string::npos) << group.out;
  EXPECT_LT(instances, certificates);

  // The leaf's own options, in the order they are registered.
  ProcessResult leaf = env.Run({"bootstrap", "--help"}, options);
  ASSERT_EQ(leaf.exit_code, 0) << leaf.err;
  // Each search starts where the last name was found, so a name that comes too early is reported
  // as missing. The space after "--certificate" keeps it from matching "--certificate-file".
  std::size_t last = 0;
  for (const char* name : {"--host", "--port", "--username", "--password", "--auth-token",
                           "--api-version", "--certificate ", "--certificate-file"}) {
    std::size_t at = leaf.out.find(name, last);
    ASSERT_NE(at, std::string::npos) << name << "\n" << leaf.out;
    last = at;
  }
}

// A server that refuses to show its cells must not stop bootstrap: all five types are still
// created.
TEST(BootstrapTest, ServerThatHidesItsCellsIsAccepted) {
  AddonFixture env(ZANDREL_BIN);
  env.control().Settings({{"cells_forbidden", true}});
  ProcessResult r = env.Run({"bootstrap"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(TypeIds(env.control().State()).size(), 5u);
}

}  // namespace
}  // namespace zandrel::tests
