// The user kind against the simulator, through the element dispatch over a real instance entity
// and transaction-log entry.
#include "elements/user/user.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "logging/logging.hpp"
#include "osn/role/role.hpp"
#include "osn/user/user.hpp"
#include "tests/support/element_kind_fixture.hpp"

namespace zandrel::elements::user {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Registration comes before the lookup so that "user" can be found in whichever test runs first.
// Every Run passes through here, so RegisterAll has to stand being repeated.
const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("user");
}

// Gives each test a role of its own in the landing zone and drives the handlers through Run, for
// the element "admin". A test needs NewInstance and NewLogEntry before Run: the instance holds the
// records and outputs, the log entry holds the snapshot.
class UserKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    osn::role::Role role;
    // The counter is static, so the names run on from test to test ("Add-on Operator 1", then
    // "Add-on Operator 2") although gtest builds a new fixture object for each.
    role.reference.name = "Add-on Operator " + std::to_string(++roles_);
    osn::role::Create(*client_, role, landing_zone_.id);
    // Copied after the creation, because the tests compare the id, which the role did not have
    // before.
    role_ = role.reference;
  }

  // A manifest of version `version` whose element "admin" is a user with `spec`.
  std::shared_ptr<const solution::Manifest> ManifestWith(Json spec,
                                                         const std::string& version = "1.0.0") {
    return ManifestOf("admin", "user", std::move(spec), version);
  }
  // Leaves out password, fullName and providerType, so a run with it exercises the defaults for
  // them.
  Json Spec(const std::string& username) {
    return Json{{"username", username}, {"roleName", role_.name}};
  }

  // Passing false for with_landing_zone leaves the context without an organization, which a spec
  // without "systemScope" cannot do without.
  void Run(element::Operation op, const Json& spec, bool with_landing_zone = true) {
    RunElement(Kind(), op, ManifestWith(spec), with_landing_zone);
  }

  std::optional<osn::user::User> FindUser(const std::string& name, const std::string& org_id) {
    return osn::user::FindByName(*client_, name, org_id);
  }
  // Logs in as user@org; the failure text, "" on success.
  std::string Login(const std::string& user, const std::string& org, const std::string& password) {
    osn::ClientConfig config = Config();
    config.username = user;
    config.password = password;
    config.organization = org;
    // A refused login should fail at once instead of being tried again.
    config.retry_count = 0;
    return ErrorOf([&] { Connect(config); });
  }
  // Reads through the decrypting bag, so this is the plain text. The property must exist: the
  // optional is dereferenced unchecked.
  std::string Password() { return bag_->WithPrefix("admin.")->Get("password")->get<std::string>(); }

  osn::EntityReference role_;
  static inline int roles_ = 0;
};

TEST_F(UserKindTest, CreateMakesTheAccountWithAGeneratedPassword) {
  NewInstance();
  NewLogEntry("create/element/admin");
  // Setup requests are dropped, so the journal loop below judges only what the handler sent.
  Control().ClearJournal();
  Run(element::Operation::kCreate, Spec("SvcAdmin"));

  auto account = FindUser("svcadmin", landing_zone_.id);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->username, "svcadmin");
  EXPECT_EQ(account->full_name, "SvcAdmin");  // the name as written
  EXPECT_EQ(account->provider_type, "LOCAL");
  EXPECT_TRUE(account->enabled);
  ASSERT_EQ(account->role_entity_refs.size(), 1u);
  EXPECT_EQ(account->role_entity_refs[0].id, role_.id);

  // The outputs and the resource record reached the server with the instance entity; the
  // password only encrypted.
  instance::Instance stored = StoredInstance();
  EXPECT_EQ(stored.properties->at("admin.username"), Json("svcadmin"));
  std::string sealed = stored.properties->at("admin.password").get<std::string>();
  // rfind with position 0 matches only at the start, so this is a "starts with" test.
  EXPECT_EQ(sealed.rfind("secure@", 0), 0u);
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_EQ(stored.resources[0]->ref, account->id);
  EXPECT_EQ(stored.resources[0]->name, "svcadmin");
  EXPECT_EQ(stored.resources[0]->owner, "admin");
  EXPECT_FALSE(stored.resources[0]->external);

  // Every class of character, 8 to 20 long, and it logs in as user@org.
  std::string password = Password();
  EXPECT_THAT(sealed, Not(HasSubstr(password)));
  EXPECT_GE(password.size(), 8u);
  EXPECT_LE(password.size(), 20u);
  // Passing means at least one character of the class is present, not that all are.
  auto has = [&](auto pred) { return std::any_of(password.begin(), password.end(), pred); };
  EXPECT_TRUE(has([](unsigned char c) { return std::islower(c); }));
  EXPECT_TRUE(has([](unsigned char c) { return std::isupper(c); }));
  EXPECT_TRUE(has([](unsigned char c) { return std::isdigit(c); }));
  EXPECT_TRUE(has([](unsigned char c) { return std::ispunct(c); }));
  EXPECT_EQ(Login("svcadmin", landing_zone_.name, password), "");

  // The snapshot holds the record without a password; no request but the creation held it.
  Json snapshot = StoredLogData()["user"];
  EXPECT_EQ(snapshot["username"], "svcadmin");
  EXPECT_FALSE(snapshot.contains("password"));
  for (const auto& r : Control().Journal()) {
    bool creation = r["method"] == "POST" && r["path"] == "/cloudapi/1.0.0/users";
    // The encoder may escape symbols: compare the decoded body as well.
    std::string body = r["body"];
    // Parsing with exceptions off lets a request without a JSON body through: it yields a
    // discarded value, which dumps to text without the password.
    std::string decoded = Json::parse(body, nullptr, false).dump();
    bool holds =
        body.find(password) != std::string::npos || decoded.find(password) != std::string::npos;
    // The equality checks both directions: the creating POST must carry the password, and every
    // other request must not.
    EXPECT_EQ(holds, creation) << r["method"] << " " << r["path"];
    if (creation) {
      EXPECT_EQ(Json::parse(body)["password"], password);
    }
    // The prefix takes in lookups as well as the creation, so both have to be sent in the landing
    // zone's tenant context.
    if (std::string(r["path"]).rfind("/cloudapi/1.0.0/users", 0) == 0) {
      EXPECT_EQ(r["headers"]["x-quorix-tarvex-tenant-context"], osn::LastUuid(landing_zone_.id));
    }
  }

  // Another instance finds the name taken.
  NewInstance();
  // The new instance has no record of the account and the new log entry no snapshot, so Create
  // cannot take the account for its own and refuses instead of adopting it.
  NewLogEntry("create/element/admin");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Spec("SvcAdmin")); }),
            "user svcadmin already exist");
}

// Create checks the landing zone, then the name, then the role. Each spec here passes the earlier
// checks and fails at the next one, and all of these checks come before the snapshot is stored, so
// the runs can share one log entry.
TEST_F(UserKindTest, CreateRefusesWhatItCannotDo) {
  NewInstance();
  NewLogEntry("create/element/admin");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Spec("x"), false); }),
            "solutions landing zone is required");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Spec("")); }),
            "username was not provided");
  Json unknown = {{"username", "nobody"}, {"roleName", "No Such Role"}};
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, unknown); }),
            "role 'No Such Role' does not exist in organization '" + landing_zone_.name + "'");

  // With "systemScope": no tenant context, and a missing role names no organization.
  Control().ClearJournal();
  // System scope yields an empty AccountOrg. Its empty name explains the '' in the message, and
  // its empty id means that no tenant header is sent.
  Json system = {{"username", "sys-op"}, {"roleName", "No Such Role"}, {"systemScope", true}};
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, system, false); }),
            "role 'No Such Role' does not exist in organization ''");
  for (const auto& r : Control().Journal(0, "/cloudapi/.*")) {
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context")) << r["path"];
  }
  // Nothing was made.
  EXPECT_TRUE(StoredInstance().resources.empty());
}

// Covers the spec values that replace defaults, a given password and a full name, together with
// the path on which no landing zone exists at all.
TEST_F(UserKindTest, SystemScopeAccountLivesInTheSystemOrganization) {
  NewInstance();
  NewLogEntry("create/element/admin");
  Control().ClearJournal();
  Json spec = {{"username", "Sys-Operator"},
               {"roleName", "System Administrator"},
               {"systemScope", true},
               {"password", "Given-Pass-1!"},
               {"fullName", "System Operator"}};
  Run(element::Operation::kCreate, spec, false);
  // The empty organization id stands for system scope, and the mixed-case "Sys-Operator" is found
  // under its lower-case name.
  auto account = FindUser("sys-operator", "");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->full_name, "System Operator");
  EXPECT_EQ(Password(), "Given-Pass-1!");
  EXPECT_EQ(Login("sys-operator", "System", "Given-Pass-1!"), "");
  for (const auto& r : Control().Journal(0, "/cloudapi/.*")) {
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context")) << r["path"];
  }
  // Remove asks for the landing zone only when "systemScope" is off, so this run deletes the
  // account without one.
  Run(element::Operation::kRemove, spec, false);
  EXPECT_FALSE(FindUser("sys-operator", ""));
}

TEST_F(UserKindTest, RetryAdoptsTheAccountOfItsTransaction) {
  NewInstance();
  NewLogEntry("create/element/admin");
  // The first attempt creates the account but the instance save after it is lost.
  Control().AddFault({{"method", "PUT"},
                      {"path", "/cloudapi/1\\.0\\.0/entities/.*"},
                      {"skip", 1},
                      {"status", 500},
                      {"count", 10}});
  // The fault passes over the first matching PUT and fails the ones after it, so the error comes
  // only once the account exists, as the lookup below confirms.
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec("retried")); }),
              HasSubstr("500"));
  Control().ClearFaults();
  ASSERT_TRUE(FindUser("retried", landing_zone_.id));
  // The run ended before anything was saved: the retried step starts from the stored instance.
  *record_ = StoredInstance();
  // The bag is built anew over the restored record; the old one could still show the password that
  // the failed run put there.
  bag_ = record_->NewPropertyBag()->WithEncryption(crypto::NewCipher(tests::support::kInstanceKey));
  entity_ = std::make_shared<element::InstanceEntity>(
      instance_type_->GetEntityById(entity_->Identifier()));
  // With neither a record nor a password left, the snapshot in the log entry is all that marks the
  // account as this element's. If these checks failed, the retry would not prove that the snapshot
  // suffices.
  ASSERT_TRUE(record_->resources.empty());
  ASSERT_FALSE(bag_->Get("admin.password"));

  // Create finds the name taken, sees the snapshot and goes to Adopt, which sets a new password on
  // the account, stores it in the bag and writes the missing record.
  Run(element::Operation::kCreate, Spec("retried"));
  instance::Instance stored = StoredInstance();
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_EQ(stored.resources[0]->name, "retried");
  EXPECT_EQ(stored.properties->at("admin.username"), Json("retried"));
  // A password that nobody knew was replaced by one the bag holds.
  EXPECT_EQ(Login("retried", landing_zone_.name, Password()), "");

  // A further retry changes nothing: the password stays.
  std::string password = Password();
  // The bag now holds a password, so Adopt skips that step, and adding the record again for the
  // same id leaves just one.
  Run(element::Operation::kCreate, Spec("retried"));
  EXPECT_EQ(Password(), password);
  EXPECT_EQ(StoredInstance().resources.size(), 1u);

  // A run whose log entry is gone still knows the account by its resource record.
  NewLogEntry("create/element/admin/again");
  Run(element::Operation::kCreate, Spec("retried"));
  EXPECT_EQ(Password(), password);
  EXPECT_EQ(StoredInstance().resources.size(), 1u);
}

TEST_F(UserKindTest, ASnapshotThatDoesNotDecodeStopsBeforeAnyChange) {
  NewInstance();
  NewLogEntry("create/element/admin");
  // A plain string is not a user object, so decoding it fails. Both handlers tried here read the
  // snapshot before they send any request for the account.
  log_->SetData(Json{{"user", "written by an action"}});
  Control().ClearJournal();
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec("odd")); }),
              HasSubstr("transaction data 'user'"));
  EXPECT_EQ(Control().Journal(0, "", "POST").size(), 0u);
  EXPECT_EQ(Control().Journal(0, "", "PUT").size(), 0u);
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kRollbackUpgrade, Spec("odd")); }),
              HasSubstr("transaction data 'user'"));
}

TEST_F(UserKindTest, UpgradeAndRollback) {
  NewInstance();
  NewLogEntry("create/element/admin");
  Json spec = Spec("Upgraded");
  // A full name that differs from the username makes it visible which state the snapshot and the
  // rollback carry.
  spec["fullName"] = "First Name";
  Run(element::Operation::kCreate, spec);
  auto account = FindUser("upgraded", landing_zone_.id);
  ASSERT_TRUE(account);
  std::string password = Password();
  // Someone disabled it meanwhile.
  account->enabled = false;
  // Gives the upgrade a disabled account to enable again, and the snapshot an enabled value of
  // false to record.
  osn::user::Update(*client_, *account, landing_zone_.id);

  osn::role::Role second;
  second.reference.name = "Add-on Auditor " + std::to_string(roles_);
  osn::role::Create(*client_, second, landing_zone_.id);
  // A fresh entry has no snapshot from Create, so the upgrade takes its own, of the account as it
  // stands now.
  NewLogEntry("upgrade/element/admin");
  // The password is there to be ignored: Upgrade does not read it, so both the stored one and the
  // login must go on working.
  Json next = {{"username", "Upgraded"},
               {"roleName", second.reference.name},
               {"fullName", "Second Name"},
               {"password", "ignored-by-upgrades"}};
  Run(element::Operation::kUpgrade, next);
  auto upgraded = osn::user::Get(*client_, account->id, landing_zone_.id);
  EXPECT_TRUE(upgraded.enabled);
  EXPECT_EQ(upgraded.username, "upgraded");  // still lower case
  EXPECT_EQ(upgraded.full_name, "Second Name");
  // The upgrade adds the second role without taking the first away, so the new one sits at index
  // 1.
  ASSERT_EQ(upgraded.role_entity_refs.size(), 2u);
  EXPECT_EQ(upgraded.role_entity_refs[1].id, second.reference.id);
  EXPECT_EQ(Password(), password);
  EXPECT_EQ(Login("upgraded", landing_zone_.name, password), "");
  Json snapshot = StoredLogData()["user"];
  EXPECT_EQ(snapshot["fullName"], "First Name");
  EXPECT_FALSE(snapshot["enabled"].get<bool>());
  EXPECT_FALSE(snapshot.contains("password"));

  // A retried upgrade keeps the first snapshot.
  Run(element::Operation::kUpgrade, next);
  EXPECT_EQ(StoredLogData()["user"]["fullName"], "First Name");

  // The role lists differ in size, two against one in the snapshot, which is what makes the
  // rollback put the old list back.
  Run(element::Operation::kRollbackUpgrade, next);
  auto restored = osn::user::Get(*client_, account->id, landing_zone_.id);
  EXPECT_EQ(restored.full_name, "First Name");
  ASSERT_EQ(restored.role_entity_refs.size(), 1u);
  EXPECT_EQ(restored.role_entity_refs[0].id, role_.id);
  // The rollback sets enabled to true whatever the snapshot holds, here false.
  EXPECT_TRUE(restored.enabled);
  EXPECT_EQ(StoredInstance().resources.size(), 1u);
}

// An upgrade that found no record of the element created the account: there is no earlier
// state, so its rollback removes what the upgrade made, with the record, and runs again
// harmlessly.
TEST_F(UserKindTest, RollbackRemovesTheAccountTheUpgradeCreated) {
  // The states a rollback can meet after an upgrade that went through Create. In all four the
  // snapshot was written before the creation and so has no id, which sends RollbackUpgrade to
  // RemoveCreated.
  enum class Left { kRecorded, kUnrecorded, kGone, kNeverMade };
  const std::vector<std::pair<const char*, Left>> cases = {
      {"recorded", Left::kRecorded},
      {"run stopped between the creation and the record", Left::kUnrecorded},
      {"deleted by someone meanwhile", Left::kGone},
      {"creation refused", Left::kNeverMade},
  };
  int round = 0;
  for (const auto& [what, left] : cases) {
    SCOPED_TRACE(what);
    // A name for each round, "late1" to "late4", keeps accounts from earlier rounds out of the
    // lookups.
    const std::string name = "late" + std::to_string(++round);
    NewInstance();
    NewLogEntry("upgrade/element/admin");
    if (left == Left::kNeverMade) {
      // The refusal hits the POST, after the snapshot is stored, so the log names an account that
      // does not exist.
      Control().AddFault(
          {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/users"}, {"status", 400}});
      EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kUpgrade, Spec(name)); }),
                  HasSubstr("400"));
      Control().ClearFaults();
      ASSERT_FALSE(FindUser(name, landing_zone_.id));
    } else {
      Run(element::Operation::kUpgrade, Spec(name));  // no record: the upgrade creates it
      auto account = FindUser(name, landing_zone_.id);
      ASSERT_TRUE(account);
      ASSERT_EQ(StoredInstance().resources.size(), 1u);
      if (left == Left::kUnrecorded) {
        // Dropping the record by hand reproduces a run that stopped right after the creation. The
        // rollback must then find the account by the snapshot's name and record it before removing
        // it.
        ContextFor("admin", ManifestWith(Spec(name))).RemoveResource(account->id);
      }
      // Here the record stays while the account is gone, so Remove finds nothing to delete but
      // still has to drop the record.
      if (left == Left::kGone) osn::user::Delete(*client_, account->id, landing_zone_.id);
    }
    // An account that is not the element's.
    osn::user::User other;
    // A name that begins with the element's own, such as "late1-other", would be caught if the
    // rollback matched by prefix instead of by the whole name.
    other.username = name + "-other";
    other.full_name = other.username;
    other.password = "Other-Pass-1!";
    other.role_entity_refs = {role_};
    other.org_entity_ref = landing_zone_.ToReference();
    other.enabled = true;
    other.provider_type = "LOCAL";
    osn::user::Create(*client_, other, landing_zone_.id);

    // Cleared after the other account is made, as its POST would break the count of zero below.
    Control().ClearJournal();
    Run(element::Operation::kRollbackUpgrade, Spec(name));
    EXPECT_FALSE(FindUser(name, landing_zone_.id));
    EXPECT_TRUE(FindUser(name + "-other", landing_zone_.id));
    EXPECT_TRUE(StoredInstance().resources.empty());
    const bool present = left == Left::kRecorded || left == Left::kUnrecorded;
    // One DELETE where the account still exists, none where it is gone or was refused; a second
    // one would mean that something else was removed too.
    EXPECT_EQ(Control().Journal(0, "/cloudapi/1\\.0\\.0/users/.*", "DELETE").size(),
              present ? 1u : 0u);
    EXPECT_EQ(Control().Journal(0, ".*", "POST").size(), 0u);

    // Run again (a rollback stopped after this step): nothing is left to remove.
    Control().ClearJournal();
    // The snapshot is still in the log, so RemoveCreated runs once more. It has no records, finds
    // no account of that name and returns before Remove.
    Run(element::Operation::kRollbackUpgrade, Spec(name));
    EXPECT_EQ(Control().Journal(0, ".*", "DELETE").size(), 0u);
    EXPECT_TRUE(FindUser(name + "-other", landing_zone_.id));
  }
}

// Remove works from the resource records, not from the spec's name, so the test gives it one
// record with an account and one without.
TEST_F(UserKindTest, RemoveDisablesDeletesAndSkipsGoneAccounts) {
  NewInstance();
  NewLogEntry("create/element/admin");
  Run(element::Operation::kCreate, Spec("leaving"));
  auto account = FindUser("leaving", landing_zone_.id);
  ASSERT_TRUE(account);
  // A second record of this element whose account is already gone.
  instance::NewResourceStore(record_, {})
      ->Add("urn:tarvex:user:00000000-0000-4000-8000-000000000000", "gone", "admin", "admin",
            false);
  Control().ClearJournal();
  NewLogEntry("delete/element/admin");
  Run(element::Operation::kRemove, Spec("leaving"));
  EXPECT_FALSE(FindUser("leaving", landing_zone_.id));
  // Both records go, since a record is dropped whether or not its account was found.
  EXPECT_TRUE(StoredInstance().resources.empty());
  // Disabled first, then deleted.
  auto puts = Control().Journal(0, "/cloudapi/1\\.0\\.0/users/.*", "PUT");
  // Only the living account is updated, so a single PUT is expected although there were two
  // records.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(Json::parse(puts[0]["body"].get<std::string>())["enabled"].get<bool>());
  EXPECT_EQ(Control().Journal(0, "/cloudapi/1\\.0\\.0/users/.*", "DELETE").size(), 1u);

  // Without a landing zone the records stay, and the user is told what is left behind.
  NewInstance();
  NewLogEntry("create/element/admin");
  Run(element::Operation::kCreate, Spec("staying"));
  std::ostringstream out;
  logging::Configuration config;
  config.out = &out;
  // Both streams share one buffer, so the warning is seen whichever of them it is written to.
  config.err = &out;
  logging::Configure(config);
  // Remove logs a warning for each record and returns before it looks up or changes an account.
  Run(element::Operation::kRemove, Spec("staying"), false);
  // The logger holds a pointer to the local stream, so the defaults are put back before that
  // stream goes out of scope.
  logging::Configure(logging::Configuration{});
  EXPECT_TRUE(FindUser("staying", landing_zone_.id));
  EXPECT_EQ(StoredInstance().resources.size(), 1u);
  EXPECT_THAT(out.str(), HasSubstr("User is not removed: solutions landing zone is missing"));
  EXPECT_THAT(out.str(), HasSubstr("staying"));
}

TEST_F(UserKindTest, ThePasswordReachesNoLogLine) {
  std::ostringstream out;
  logging::Configuration config;
  // Trace is set so that the request lines, where a password could show up, are written at all.
  config.level = logging::LogLevel::kTrace;
  config.out = &out;
  config.err = &out;
  logging::Configure(config);
  NewInstance();
  NewLogEntry("create/element/admin");
  Run(element::Operation::kCreate, Spec("quiet"));
  NewLogEntry("delete/element/admin");
  Run(element::Operation::kRemove, Spec("quiet"));
  logging::Configure(logging::Configuration{});
  // Proves that requests were logged; without it an empty log would satisfy the next check.
  EXPECT_THAT(out.str(), HasSubstr("HTTP request"));
  // The password can still be read after the removal, because Remove drops the records but leaves
  // the properties alone.
  EXPECT_THAT(out.str(), Not(HasSubstr(Password())));
}

}  // namespace
}  // namespace zandrel::elements::user
