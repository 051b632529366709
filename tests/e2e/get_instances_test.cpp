// `get instances` end to end: the zandrel binary against ostrane-sim, with instance entities
// seeded on the server.
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

constexpr const char* kInstanceType = "urn:tarvex:type:quorix:solutions_add_on_instance:1.0.0";
// A recognisable value put into every seeded record, so that a leak into any output can be found
// by a plain text search.
constexpr const char* kEncryptionKey = "user-key-that-must-stay-hidden";

// Only the status matters to the table, which counts the READY elements against the total.
SimJson Element(const std::string& name, const std::string& status) {
  return {{"name", name}, {"status", status}, {"timestamp", "2024-05-01T10:00:00.000000001Z"}};
}

// The operation together with its status lets the table say what is going on: an UPGRADE that is
// IN_PROGRESS appears as "Upgrading".
SimJson Request(const std::string& operation, const std::string& status) {
  return {{"status", status},     {"operation", operation},
          {"error", ""},          {"invocationId", ""},
          {"startedBy", "admin"}, {"startedOn", "2024-05-01T10:00:00.000000001Z"}};
}

SimJson Resource(const std::string& name) {
  return {{"name", name},         {"ref", "urn:tarvex:thing:" + name},
          {"owner", "element"},   {"external", false},
          {"createdBy", "admin"}, {"createdOn", "2024-05-01T10:00:00.000000001Z"}};
}

// The baseline record, with empty lists and no scope. Tests fill in what they need; a record left
// without a scope is listed as "provider".
SimJson Instance(const std::string& name, const std::string& status) {
  return {{"name", name},
          {"addonInstanceSolutionName", "backup"},
          {"addonInstanceSolutionVendor", "acme"},
          {"addonInstanceSolutionVersion", "1.0.0"},
          {"status", status},
          {"prototype", "urn:tarvex:entity:solution"},
          {"encryptionKey", kEncryptionKey},
          {"runtime",
           {{"sdkVersion", "HEAD"},
            {"toolchainVersion", "gcc"},
            {"osnVersion", "10.6.0"},
            {"environment", "Development"}}},
          {"properties", SimJson::object()},
          {"requests", SimJson::array()},
          {"resources", SimJson::array()},
          {"elements", SimJson::array()}};
}

// Posts straight to the simulator's control interface, without going through the binary under
// test. The entity name is passed apart from the record because it carries vendor, add-on, version
// and instance, as in "acme.backup-1.0.0-alpha", and the listing has to tell entities apart by it.
void Seed(AddonFixture& env, const std::string& entity_name, const SimJson& record) {
  env.control().Post("/__sim/rde/entities", {{"entityType", kInstanceType},
                                             {"name", entity_name},
                                             {"entity", record},
                                             {"state", "RESOLVED"}});
}

// A bootstrapped server with instances of the add-on in several states, and entities that only
// look alike.
void SeedInstances(AddonFixture& env) {
  // Bootstrap comes first because the seeds refer to an entity type, and a server that was never
  // bootstrapped holds none. A failed assertion here returns from this helper only, so callers
  // check HasFatalFailure before going on.
  ProcessResult bootstrap = env.Run({"bootstrap"});
  ASSERT_EQ(bootstrap.exit_code, 0) << bootstrap.err;

  SimJson alpha = Instance("alpha", "READY");
  // Both scopes are set, which the table shows as "tenant, provider".
  alpha["scope"] = {{"providerScoped", true},
                    {"tenantScoped", true},
                    {"tenants", {"tenant-one"}},
                    {"allTenants", false}};
  // Two of the three elements are READY, giving "2/3". The failed one does not change the STATUS
  // column, which still reads "Ready" from the record's own status.
  alpha["elements"] = {Element("net", "READY"), Element("vm", "READY"), Element("ui", "FAILED")};
  alpha["resources"] = {Resource("a"), Resource("b")};
  alpha["requests"] = {Request("CREATE", "READY")};
  Seed(env, "acme.backup-1.0.0-alpha", alpha);

  SimJson beta = Instance("beta", "IN_PROGRESS");
  // The finished CREATE must not decide the text: the record's IN_PROGRESS becomes "Upgrading"
  // through the second request.
  beta["requests"] = {Request("CREATE", "READY"), Request("UPGRADE", "IN_PROGRESS")};
  Seed(env, "acme.backup-1.0.0-beta", beta);

  // A PENDING instance is still listed, with an empty STATUS column.
  Seed(env, "acme.backup-1.0.0-gamma", Instance("gamma", "PENDING"));
  // In progress without any request entry: the status text stands.
  Seed(env, "acme.backup-1.0.0-delta", Instance("delta", "IN_PROGRESS"));

  // Another add-on of the vendor, and a name whose version part is not a version.
  Seed(env, "acme.backupx-1.0.0-other", Instance("other", "READY"));
  // The records of both look-alikes name vendor "acme" and solution "backup" just as the real ones
  // do, so nothing but the entity name can keep them out of the list.
  Seed(env, "acme.backup-latest-odd", Instance("odd", "READY"));
}

TEST(GetInstancesTest, TableJsonAndYamlWithoutTheEncryptionKey) {
  AddonFixture env(ZANDREL_BIN);
  SeedInstances(env);
  if (HasFatalFailure()) return;

  ProcessResult table = env.Run({"get", "instances"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // An exact comparison, so column widths and trailing blanks count as well. The rows follow the
  // order of seeding: "delta" comes after "gamma", which sorting by name would not give.
  EXPECT_EQ(table.out,
            " NAME   READY  STATUS       SCOPE             RESOURCES \n"
            "--------------------------------------------------------\n"
            " alpha  2/3    Ready        tenant, provider  2         \n"
            " beta   0/0    Upgrading    provider          0         \n"
            " gamma  0/0                 provider          0         \n"
            " delta  0/0    In Progress  provider          0         \n");

  // Uses the singular "instance" and the short -o, while the YAML run below uses the plural and
  // --output, so both spellings are exercised.
  ProcessResult json_out = env.Run({"get", "instance", "-o", "json"});
  ASSERT_EQ(json_out.exit_code, 0) << json_out.err;
  EXPECT_THAT(json_out.out, Not(HasSubstr(kEncryptionKey)));
  SimJson records = SimJson::parse(json_out.out);
  ASSERT_TRUE(records.is_array());
  std::vector<std::string> names;
  for (const auto& record : records) {
    names.push_back(record["name"]);
    // The text search above looks for the key's value; this makes sure that the field itself is
    // gone and not merely blanked.
    EXPECT_FALSE(record.contains("encryptionKey")) << record.dump();
    EXPECT_EQ(record["addonInstanceSolutionVendor"], "acme");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_EQ(records[0]["elements"].size(), 3u);
  EXPECT_EQ(records[0]["scope"]["tenants"], SimJson({"tenant-one"}));
  // Indented by two blanks, no line feed after the last line.
  EXPECT_EQ(json_out.out.rfind("[\n  {\n    \"name\": \"alpha\",", 0), 0u) << json_out.out;
  EXPECT_NE(json_out.out.back(), '\n');

  ProcessResult yaml_out = env.Run({"get", "instances", "--output", "yaml"});
  ASSERT_EQ(yaml_out.exit_code, 0) << yaml_out.err;
  EXPECT_THAT(yaml_out.out, Not(HasSubstr(kEncryptionKey)));
  EXPECT_THAT(yaml_out.out, Not(HasSubstr("encryptionKey")));
  // A sequence of the records, each in record order.
  EXPECT_EQ(yaml_out.out.rfind("-   name: alpha\n    addonInstanceSolutionName: backup\n", 0), 0u)
      << yaml_out.out;
  // The leading line feed and dash tie each name to an entry of the outer sequence, so a name
  // nested deeper in a record cannot match.
  for (const char* name : {"\n-   name: beta\n", "\n-   name: gamma\n", "\n-   name: delta\n"}) {
    EXPECT_THAT(yaml_out.out, HasSubstr(name));
  }
  EXPECT_THAT(yaml_out.out, Not(HasSubstr("name: other")));
}

TEST(GetInstancesTest, ServerNeverBootstrappedHasNoInstancesAndGetsNoType) {
  AddonFixture env(ZANDREL_BIN);
  for (const char* format : {"table", "json", "yaml"}) {
    SCOPED_TRACE(format);
    ProcessResult r = env.Run({"get", "instances", "-o", format});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The JSON and YAML formats give this same sentence too, not an empty list.
    EXPECT_EQ(r.out, "No instances found\n");
  }
  // The journal is read from its start and so covers all three runs. Listing is a read and must
  // not create the missing type; the server's state is checked as well as the requests.
  EXPECT_TRUE(env.control().Journal(0, "/cloudapi/1\\.0\\.0/entityTypes", "POST").empty());
  EXPECT_TRUE(env.control().State()["rde"]["types"].empty());
}

// Logins in the journal (password logins of the provider).
std::size_t Logins(AddonFixture& env) {
  // Counts from the start of the journal, so a test has to clear the journal just before the run
  // it wants to measure. Otherwise the logins of bootstrap would be counted too.
  return env.control().Journal(0, "/cloudapi/1\\.0\\.0/sessions/provider", "POST").size();
}

TEST(GetInstancesTest, ReaderLackingTheTypeRightsGetsThemAndANewToken) {
  AddonFixture env(ZANDREL_BIN);
  SeedInstances(env);
  if (HasFatalFailure()) return;
  // A holder of the rights reads with the token of its one login.
  env.control().ClearJournal();
  // The baseline for the reader below: one login and no change of rights.
  ProcessResult admin = env.Run({"get", "instances", "-o", "json"});
  ASSERT_EQ(admin.exit_code, 0) << admin.err;
  EXPECT_EQ(Logins(env), 1u);
  EXPECT_TRUE(env.control().Journal(0, ".*/rights", "PUT").empty());

  // A user whose role lacks them is granted the instance type's rights, and logs in again so
  // that the new rights take effect.
  env.control().Post("/__sim/users",
                     {{"name", "reader"}, {"password", "pw"}, {"roles", {"Catalog Author"}}});
  // Cleared again after the administrator's run, so the counts below belong to the reader alone.
  env.control().ClearJournal();
  support::RunOptions options;
  // The command names its own user, so the fixture's connection flags are left out.
  options.connection = false;
  ProcessResult reader = env.Run({"get", "instances", "--accept", "--host", "127.0.0.1", "--port",
                                  std::to_string(env.sim().Port()), "--username", "reader",
                                  "--password", "pw", "--certificate-file", env.sim().CaFile()},
                                 options);
  ASSERT_EQ(reader.exit_code, 0) << reader.err;
  EXPECT_THAT(reader.out, HasSubstr(" alpha "));
  EXPECT_EQ(env.control().Journal(0, ".*/rights", "PUT").size(), 1u);
  // One login with the old rights and one after the grant, matching the single PUT above.
  EXPECT_EQ(Logins(env), 2u);
}

TEST(GetInstancesTest, OptionMessagesComeTogetherBeforeTheServer) {
  AddonFixture env(ZANDREL_BIN);
  support::RunOptions options;
  options.connection = false;
  // Four mistakes in one command: no host, port 0 below the range, no credentials, and "JSON" in
  // capitals, which is not accepted for "json". The messages must arrive together and in this
  // order, so a user can correct them in one go.
  ProcessResult r = env.Run({"get", "instances", "--accept", "--port", "0", "-o", "JSON"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Flag host is required.\n"
                               "Flag port must be between 1 and 65535.\n"
                               "Ostrane API token or username and password is required.\n"
                               "Flag output must be on of: table, json, yaml"));
  // The flags are checked before any connection is made, so the server has seen no request.
  EXPECT_TRUE(env.control().Journal().empty());
}

}  // namespace
}  // namespace zandrel::tests
