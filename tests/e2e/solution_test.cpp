// `create solution` and `delete solution` end to end: the zandrel binary against ostrane-sim, in a
// signed add-on folder, with waits shortened by the test clock.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/time.hpp"
#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;
using support::AddonFixtureOptions;
using support::SimControl;

// The id is the vendor, name and version of the fixture's add-on joined as vendor.name-version.
// Names on the server are built from it: the ISO's catalog item has exactly this name, a template
// adds "-appliance", and an instance entity adds its own name, as in "acme.backup-1.0.0-prod".
constexpr const char* kAddonId = "acme.backup-1.0.0";
constexpr const char* kEula = "You accept the terms of this add-on.\n";
// Type of the instance entities that the removal test seeds directly in the simulator. Its
// namespace part is the one to pass to Entity() when looking an instance up again.
constexpr const char* kInstanceType = "urn:tarvex:type:quorix:solutions_add_on_instance:1.0.0";

// The server's solution schema wants a description and elements in the stored manifest.
std::string Manifest(const std::string& more_elements = "", const std::string& top = "") {
  // `top` lands at the top level, so it must be whole lines ending in a newline. `more_elements`
  // continues the elements list, so its entries must start with "  - name:" at the same indent as
  // the one here. The element "operators" is present in each manifest made here, and one refusal
  // case relies on its name.
  return "description: Scheduled backups of tenant workloads.\n" + top +
         std::string(support::kDefaultAddonInputs) +
         "elements:\n"
         "  - name: operators\n"
         "    type: rights-bundle\n"
         "    spec:\n"
         "      name: Acme Backup Operators\n" +
         more_elements;
}

// The manifest text replaces the default as a whole: a caller that passes "elements: []\n" gets
// neither the description nor the inputs of Manifest(). The EULA is set in either case, because
// tests compare the stored record with kEula.
AddonFixtureOptions Options(const std::string& manifest = Manifest()) {
  AddonFixtureOptions options;
  options.addon.manifest_extra = manifest;
  options.addon.eula = kEula;
  return options;
}

// How a run treats time and usage data.
enum class Mode {
  // The test clock shortens the waits of server work; no usage data is sent.
  kFast,
  // Usage-data reports go to the simulator's collector. The real clock is kept: the test clock
  // would also cut short the exit's wait for the reports' submission.
  kReported,
};

// Runs zandrel with JSON log records.
ProcessResult Zandrel(const AddonFixture& env, std::vector<std::string> args,
                      Mode mode = Mode::kFast) {
  support::RunOptions options;
  if (mode == Mode::kFast) {
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
    // Some tests time how long the waits of a run take.
    options.env[support::kKeepClockScale] = "1";
  } else {
    options.env["ZANDREL_DISABLE_NOVP"] = "";  // unset: reports are sent
  }
  // Appended to each command because Messages() and the checks on log records parse the output as
  // JSON, one record at a time.
  args.insert(args.end(), {"--log-format", "json"});
  return env.Run(std::move(args), options);
}

// Log records of both output streams.
std::vector<std::string> Messages(const ProcessResult& r, const std::string& level) {
  // The newline between the streams keeps the last record of one from running into the first of
  // the other when the output does not end with a line break.
  return support::LogMessages(r.out + "\n" + r.err, level);
}

// Sequence number of the newest journal entry. Taken just before a run and passed to Journal() as
// `since`, it limits the entries to that run's requests. An empty journal gives 0, the same value
// other tests pass to read the journal from its start.
int64_t LastSeq(SimControl& control) {
  SimJson journal = control.Journal();
  return journal.empty() ? 0 : journal.back()["seq"].get<int64_t>();
}

// The entity of that name whose type is of the namespace `nss`.
std::optional<SimJson> Entity(SimControl& control, const std::string& name,
                              const std::string& nss = "solutions_add_on") {
  // The state is held in a local for the length of the loop, and the match is returned as a copy.
  // A result is therefore a snapshot: a later run does not change it, which lets tests compare
  // before and after.
  const SimJson state = control.State();
  for (const auto& e : state["rde"]["entities"]) {
    // The colons on both sides make the match exact. ":solutions_add_on:" is not found in
    // "urn:tarvex:type:quorix:solutions_add_on_instance:1.0.0", so a registration is not mistaken
    // for an instance whose type merely begins alike.
    if (e["name"] == name &&
        e["entityType"].get<std::string>().find(":" + nss + ":") != std::string::npos) {
      return e;
    }
  }
  return std::nullopt;
}

// Changes a stored entity behind the tool's back, through the simulator's own control path.
// Callers put the changed fields under "patch" and may add "reads", the successive answers that
// reads of the entity are to give.
void Patch(SimControl& control, const std::string& id, const SimJson& body) {
  control.Post("/__sim/rde/entities/" + id, body);
}

// Every catalog of the simulator: name -> item names, in order.
std::map<std::string, std::vector<std::string>> CatalogItems(SimControl& control) {
  std::map<std::string, std::vector<std::string>> out;
  const SimJson state = control.State();
  for (const auto& catalog : state["landing"]["catalogs"]) {
    // Indexing creates the entry before any item is added, so a catalog without items still
    // appears in the map with an empty list. The test on empty catalogs walks such entries.
    auto& names = out[catalog["name"]];
    for (const auto& item : catalog["catalogItems"]["catalogItem"]) names.push_back(item["name"]);
  }
  return out;
}

// The id is needed because an upload that replaces an item keeps its name: only the id tells the
// old item from the new one. The first item of that name in a catalog of that name wins.
std::string CatalogItemId(SimControl& control, const std::string& catalog_name,
                          const std::string& item_name) {
  const SimJson state = control.State();
  for (const auto& catalog : state["landing"]["catalogs"]) {
    if (catalog["name"] != catalog_name) continue;
    for (const auto& item : catalog["catalogItems"]["catalogItem"]) {
      if (item["name"] == item_name) return item["id"];
    }
  }
  // No catalog or no item of that name. Compared with the id in a registration's origin, the empty
  // result makes the check fail rather than stop the test with an exception.
  return "";
}

// The usage-data reports received so far: "<operation> <status>".
std::vector<std::string> Reports(SimControl& control) {
  // Rebuilt from the collector's whole list at each call, in the order of its batches. The result
  // covers the runs since the simulator started, so a test that counts reports must choose which
  // of its runs send them.
  std::vector<std::string> out;
  const SimJson collector = control.Get("/__sim/collector");
  for (const auto& batch : collector["batches"]) {
    const SimJson& op = batch["record"]["operation"];
    out.push_back(op["name"].get<std::string>() + " " + op["status"].get<std::string>());
  }
  return out;
}

// The reports whose operation begins with `prefix`, once at least `count` of them arrived (they
// go out in the background and may arrive just after the process ended), or after 5 seconds.
std::vector<std::string> AwaitReports(SimControl& control, const std::string& prefix,
                                      size_t count) {
  // The steady clock is used since a change of the system time must not lengthen or shorten the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> matching;
    for (auto& report : Reports(control)) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "solution." takes both "solution.realize SUCCESS" and "solution.create SUCCESS", while
      // "solution.delete" takes neither.
      if (report.rfind(prefix, 0) == 0) matching.push_back(std::move(report));
    }
    // The check comes after a read, so the reports are read at least once. On timeout the shorter
    // list is returned instead of an error, and the caller's matcher then shows which reports are
    // missing.
    if (matching.size() >= count || std::chrono::steady_clock::now() > deadline) return matching;
    support::WaitRealTime(std::chrono::milliseconds(20));
  }
}

// A file of `size` zero bytes that takes no room on disk.
fs::path SparseFile(const support::TempFolder& folder, const std::string& name, uintmax_t size) {
  // The empty file is written first because resize_file works only on a file that exists. Growing
  // it then sets the length without writing data, which makes a file of over 50 MiB cheap to
  // create.
  fs::path path = folder / name;
  support::WriteText(path, "");
  fs::resize_file(path, size);
  return path;
}

// Two runs on one server without a landing zone. The first creates the types and the registration
// and sends usage data; the second brings an ISO and must change nothing. The second runs in the
// fast mode, so the reports awaited at the end can come only from the first.
TEST(SolutionTest, RegistersWithoutLandingZoneAndWarnsThatTheIsoWasNotUploaded) {
  AddonFixture env(ZANDREL_BIN, Options());
  env.TrustVendor();

  // A server never bootstrapped: registration makes its types first.
  ProcessResult first = Zandrel(env, {"create", "solution"}, Mode::kReported);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::optional<SimJson> solution = Entity(env.control(), kAddonId);
  ASSERT_TRUE(solution);
  EXPECT_EQ((*solution)["state"], "RESOLVED");
  const SimJson& record = (*solution)["entity"];
  EXPECT_EQ(record["status"], "READY");
  // An origin records where the uploaded ISO went and who accepted it. Without an upload there is
  // nothing to record, so the key must be absent and not merely empty.
  EXPECT_FALSE(record.contains("origin"));
  EXPECT_EQ(record["manifest"]["name"], "backup");
  EXPECT_EQ(record["manifest"]["elements"][0]["type"], "rights-bundle");
  EXPECT_EQ(record["eula"], kEula);
  EXPECT_THAT(record["icon"].get<std::string>(), StartsWith("data:image/png;base64, "));

  // Again with an ISO: without a landing zone there is nowhere to upload it; the user is told,
  // and the registration stays as it is.
  support::TempFolder files;
  support::WriteText(files / "backup.iso", "iso image");
  int64_t since = LastSeq(env.control());
  ProcessResult second =
      Zandrel(env, {"create", "solution", "--iso", (files / "backup.iso").string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(Messages(second, "warning"),
              Contains("Solutions Organization does not exist, the ISO file was not uploaded"));
  // An unchanged etag shows that the stored record is the same, and the journal check after it
  // shows that no write was even tried.
  EXPECT_EQ(Entity(env.control(), kAddonId)->at("etag"), solution->at("etag"));
  EXPECT_THAT(env.control().Journal(since, "/cloudapi/1\\.0\\.0/entities/.*", "PUT"), IsEmpty());
  EXPECT_THAT(env.control().Journal(since, ".*/action/upload", "POST"), IsEmpty());

  // The first run's reports: the registration step and the command.
  EXPECT_THAT(AwaitReports(env.control(), "solution.", 2),
              UnorderedElementsAre("solution.realize SUCCESS", "solution.create SUCCESS"));
}

// Three runs on one registration: the first uploads, the second finds the recorded item and leaves
// it, and the third finds the recorded id gone and uploads again. Each later step builds on the
// state left by the one before, so their order matters.
TEST(SolutionTest, UploadsTheIsoInChunksToTheFirstMatchingCatalogAndOnlyAgainWhenItIsGone) {
  AddonFixture env(ZANDREL_BIN, Options(Manifest("", "capabilities: [fast]\n")));
  env.TrustVendor();
  // The first catalog with the manifest's capabilities takes the ISO, even though a later one
  // is the default.
  env.control().Post("/__sim/landing-zone",
                     {{"catalogs",
                       {{{"name", "plain"}},
                        {{"name", "fast-1"}, {"capabilities", {"fast"}}},
                        {{"name", "fast-2"}, {"capabilities", {"fast"}}, {"isDefault", true}}}}});
  support::TempFolder files;
  // Just over one transfer chunk of 50 MiB: two chunks.
  const uintmax_t big_size = 52428800 + 4096;
  // The size is 52428800 + 4096 = 52432896 bytes. The first chunk can carry 52428800 of them and
  // the second carries the remaining 4096, so the file is the smallest kind of case that needs
  // more than one request.
  fs::path big = SparseFile(files, "backup.iso", big_size);

  // Read before the process starts, as the lower bound for the acceptance time it records.
  auto before = std::chrono::system_clock::now();
  ProcessResult first = Zandrel(
      env, {"create", "solution", "--iso", big.string(), "--source", "json", "--source-json",
            R"({"context": {"owner": "automation@provider", "invocationId": "i-1"}})"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  SimJson chunks = env.control().Journal(0, "/transfer/.*", "PUT");
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& chunk : chunks) {
    // Each chunk must state the size of the whole file, 52432896, and not its own length. The
    // check after the loop then makes sure the two chunks cover different ranges.
    EXPECT_THAT(chunk["headers"]["content-range"].get<std::string>(), HasSubstr("52432896"));
  }
  EXPECT_NE(chunks[0]["headers"]["content-range"], chunks[1]["headers"]["content-range"]);
  auto catalogs = CatalogItems(env.control());
  EXPECT_THAT(catalogs["fast-1"], ::testing::ElementsAre(kAddonId));
  EXPECT_THAT(catalogs["plain"], IsEmpty());
  EXPECT_THAT(catalogs["fast-2"], IsEmpty());

  std::optional<SimJson> solution = Entity(env.control(), kAddonId);
  ASSERT_TRUE(solution);
  EXPECT_EQ((*solution)["state"], "RESOLVED");
  // Refers into `solution`, which is a copy taken after the first run. It keeps the first origin
  // to the end of the test, where the new item's id is compared with the old one.
  const SimJson& origin = (*solution)["entity"]["origin"];
  EXPECT_EQ(origin["catalogItemId"], CatalogItemId(env.control(), "fast-1", kAddonId));
  // Comes from context.owner in the --source-json argument. The third run passes no such argument,
  // and there the session's user "admin" is expected instead.
  EXPECT_EQ(origin["acceptedBy"], "automation@provider");
  EXPECT_FALSE(origin.contains("url"));
  auto accepted_on = json::ParseRfc3339(origin["acceptedOn"].get<std::string>());
  ASSERT_TRUE(accepted_on) << origin.dump();
  // The second of slack allows for a stored time without its fraction: a start at 10:00:00.9
  // recorded as 10:00:00 would otherwise count as earlier than the run.
  EXPECT_GE(*accepted_on, before - std::chrono::seconds(1));
  EXPECT_THAT(origin["acceptedOn"].get<std::string>(), ::testing::EndsWith("Z"));

  // While the item is in the catalog, nothing is uploaded and the registration stays.
  int64_t since = LastSeq(env.control());
  ProcessResult second = Zandrel(env, {"create", "solution", "--iso", big.string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(env.control().Journal(since, ".*/action/upload", "POST"), IsEmpty());
  EXPECT_THAT(env.control().Journal(since, "/cloudapi/1\\.0\\.0/entities/.*", "PUT"), IsEmpty());

  // The recorded item is gone: a new upload replaces the same-named item and records a new
  // origin accepted by the session's user; status, manifest, EULA and icon stay as stored.
  Patch(env.control(), (*solution)["id"],
        {{"patch",
          {{"entity",
            {{"origin",
              {{"catalogItemId", "urn:tarvex:catalogitem:00000000-0000-0000-0000-000000000000"}}},
             {"manifest", {{"description", "stored description"}}},
             {"eula", "stored EULA"}}}}}});
  // A different and much smaller file, so this upload needs no second large transfer. The counts
  // below rest on the upload action, which happens once per file and not once per chunk.
  support::WriteText(files / "small.iso", "a smaller image");
  since = LastSeq(env.control());
  ProcessResult third =
      Zandrel(env, {"create", "solution", "--iso", (files / "small.iso").string()});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(env.control().Journal(since, ".*/action/upload", "POST").size(), 1u);
  EXPECT_THAT(Messages(third, "info"), Contains("Deleting existing media from Ostrane catalog"));
  EXPECT_THAT(CatalogItems(env.control())["fast-1"], ::testing::ElementsAre(kAddonId));
  // Copied into an object of its own, because the entity returned by the lookup is a temporary
  // that ends with this statement.
  SimJson record = Entity(env.control(), kAddonId)->at("entity");
  EXPECT_EQ(record["origin"]["catalogItemId"], CatalogItemId(env.control(), "fast-1", kAddonId));
  EXPECT_NE(record["origin"]["catalogItemId"], origin["catalogItemId"]);
  EXPECT_EQ(record["origin"]["acceptedBy"], "admin");
  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["manifest"]["description"], "stored description");
  EXPECT_EQ(record["eula"], "stored EULA");
}

// Each case registers the add-on normally, damages the stored record through the simulator, and
// runs the same command again. A fresh server per case keeps one repair from affecting the next.
TEST(SolutionTest, RepairsAFailedRegistration) {
  struct Case {
    const char* name;
    bool landing_zone;
    SimJson patch;
    // What the repair keeps of the stored record.
    bool keeps_origin;
    bool keeps_icon;
  };
  // The values differ from what the add-on folder provides, so each check can tell a kept field
  // from a rewritten one. A description of "stored description" after the repair, for example,
  // would mean the manifest was not written again.
  const SimJson stored = {{"status", "FAILED"},
                          {"eula", "stored EULA"},
                          {"icon", "data:image/png;base64, c3RvcmVk"},
                          {"manifest", {{"description", "stored description"}}},
                          {"origin",
                           {{"catalogItemId", "urn:tarvex:catalogitem:gone"},
                            {"acceptedBy", "someone"},
                            {"acceptedOn", "2024-01-02T03:04:05Z"}}}};
  // Here the record's own status says READY and only the entity's state is an error. The case
  // shows that the state alone is enough to start a repair.
  SimJson resolution_error = stored;
  resolution_error["status"] = "READY";
  const std::vector<Case> cases = {
      {"failed, with landing zone", true, {{"entity", stored}}, false, false},
      {"failed, without landing zone", false, {{"entity", stored}}, true, true},
      {"resolution error, with landing zone",
       true,
       {{"entity", resolution_error}, {"state", "RESOLUTION_ERROR"}},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddonFixture env(ZANDREL_BIN, Options());
    env.TrustVendor();
    // An empty object asks for a landing zone without naming catalogs, which leaves their choice
    // to the simulator.
    if (c.landing_zone) env.control().Post("/__sim/landing-zone", SimJson::object());
    ProcessResult first = Zandrel(env, {"create", "solution"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Taken before the damage, this copy supplies the icon that the add-on itself provides, for
    // comparison after the repair.
    SimJson created = *Entity(env.control(), kAddonId);
    Patch(env.control(), created["id"], {{"patch", c.patch}});

    ProcessResult repair = Zandrel(env, {"create", "solution"});
    ASSERT_EQ(repair.exit_code, 0) << repair.err;
    SimJson repaired = *Entity(env.control(), kAddonId);
    EXPECT_EQ(repaired["state"], "RESOLVED");
    const SimJson& record = repaired["entity"];
    EXPECT_EQ(record["status"], "READY");
    EXPECT_EQ(record["eula"], kEula);
    EXPECT_EQ(record["manifest"]["description"], "Scheduled backups of tenant workloads.");
    EXPECT_EQ(record.contains("origin"), c.keeps_origin) << record.dump();
    // Both sides of the choice are known values: the icon put in by the patch when it is to be
    // kept, or the one from the first registration when it is to be written anew. The EULA and
    // manifest are rewritten in each case.
    EXPECT_EQ(record["icon"], c.keeps_icon ? stored["icon"] : created["entity"]["icon"]);
  }
}

// The registration is made normally first and then set to PENDING, so the second run meets work
// that seems to be in progress. One case lets it finish and the other never does, which must end
// in a timeout error and exit code 1.
TEST(SolutionTest, WaitsWhileTheServerWorksOnTheRegistration) {
  struct Case {
    const char* name;
    // What the reads of the entity show after the listing found it PENDING.
    std::vector<SimJson> reads;
    int exit_code;
  };
  const SimJson pending = {{"entity", {{"status", "PENDING"}}}};
  const SimJson ready = {{"entity", {{"status", "READY"}}}};
  const std::vector<Case> cases = {
      {"turns READY", {pending, pending, ready}, 0},
      {"stays PENDING", {pending}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddonFixture env(ZANDREL_BIN, Options());
    env.TrustVendor();
    ASSERT_EQ(Zandrel(env, {"create", "solution"}).exit_code, 0);
    std::string id = Entity(env.control(), kAddonId)->at("id");
    // The patch makes the stored record PENDING for the listing, while "reads" scripts what the
    // single reads after it show. With {pending, pending, ready} the run has to read three times
    // before it sees READY.
    Patch(env.control(), id, {{"patch", pending}, {"reads", c.reads}});

    int64_t since = LastSeq(env.control());
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = Zandrel(env, {"create", "solution"});
    // Measured in real time, so the bound holds only if the run's waits are shortened. This is why
    // Zandrel() asks to keep the clock scale it sets in the fast mode.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // The lower bound of three matches the three scripted reads: fewer would mean the run went on
    // before it was shown READY. More are allowed, since the rest of the registration may read the
    // entity again.
    if (c.exit_code == 0) {
      // Polled until READY; the registration goes on with the record read then.
      EXPECT_GE(env.control().Journal(since, "/cloudapi/1\\.0\\.0/entities/" + id, "GET").size(),
                3u);
      EXPECT_EQ(Entity(env.control(), kAddonId)->at("entity")["status"], "READY");
      EXPECT_THAT(Messages(r, "error"), IsEmpty());
    } else {
      EXPECT_THAT(
          Messages(r, "error"),
          Contains(HasSubstr(std::string("Timed out while waiting for entity: ") + kAddonId)));
    }
  }
}

TEST(SolutionTest, RefusesWithoutTrustLandingZoneOrRegistrationAndWritesNoEntity) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string manifest;
    bool trusted;
    std::string error;
  };
  // Manifest(...) adds the case's element after the built-in "operators". The properties of
  // "operators" begin with "operators.", and so does the name "operators.extra", hence the clash.
  // The unknown type must be reported as such even though there is no landing zone either.
  const std::vector<Case> cases = {
      {"untrusted vendor",
       {"create", "solution"},
       Manifest(),
       false,
       "Vendor certificate is not trusted"},
      {"Ivra element without landing zone",
       {"create", "solution"},
       Manifest("  - name: appliance\n    type: ivra\n"),
       true,
       std::string("Solutions landing zone is required by solution ") + kAddonId},
      {"element of an unknown type without landing zone",
       {"create", "solution"},
       Manifest("  - name: mystery\n    type: no-such-kind\n"),
       true,
       "Invalid element type no-such-kind"},
      {"elements sharing a property prefix",
       {"create", "solution"},
       Manifest("  - name: operators.extra\n    type: role\n"),
       true,
       "Elements operators and operators.extra share the property prefix operators."},
      {"untrusted vendor",
       {"delete", "solution"},
       Manifest(),
       false,
       "Vendor certificate is not trusted"},
      {"nothing registered",
       {"delete", "solution"},
       Manifest(),
       true,
       std::string("Solution '") + kAddonId + "' does not exist"},
  };
  // The command is part of the trace because "untrusted vendor" occurs twice, once for create and
  // once for delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command[0]) + ": " + c.name);
    AddonFixture env(ZANDREL_BIN, Options(c.manifest));
    if (c.trusted) env.TrustVendor();
    ProcessResult r = Zandrel(env, c.command);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(Messages(r, "error"), Contains(HasSubstr(c.error))) << r.out << r.err;
    SimJson state = env.control().State();
    EXPECT_THAT(state["rde"]["entities"], IsEmpty());
    if (!c.trusted) {
      // Nothing past the trust test: no type, no entity lookup.
      EXPECT_THAT(state["rde"]["types"], IsEmpty());
      // The pattern ends in "entit.*" to cover both /entityTypes and /entities. No method is
      // given, so reads count as well as writes: an untrusted add-on must not get as far as a
      // lookup.
      EXPECT_THAT(env.control().Journal(0, "/cloudapi/1\\.0\\.0/entit.*"), IsEmpty());
    }
  }
}

// Three removals in a row: one refused because of an instance, one that succeeds once that
// instance has moved to another version, and one that finds nothing left. The catalogs are filled
// by hand, since no ISO or template is uploaded here.
TEST(SolutionTest, DeleteRefusesWhileThisVersionHasInstancesAndRemovesItsCatalogItems) {
  AddonFixture env(ZANDREL_BIN,
                   Options(Manifest("  - name: appliance\n    type: ivra\n    spec: {}\n")));
  env.TrustVendor();
  env.control().Post("/__sim/landing-zone",
                     {{"catalogs", {{{"name", "isos"}}, {{"name", "templates"}}}}});
  ASSERT_EQ(Zandrel(env, {"bootstrap"}).exit_code, 0);
  ASSERT_EQ(Zandrel(env, {"create", "solution"}).exit_code, 0);
  const std::string template_name = std::string(kAddonId) + "-appliance";
  // Each catalog gets three items: the ISO and the template of this version, and an ISO of version
  // 2.0.0. The last is the control that must survive the removal.
  for (const char* catalog : {"isos", "templates"}) {
    std::string catalog_id;
    const SimJson state = env.control().State();
    for (const auto& c : state["landing"]["catalogs"]) {
      if (c["name"] == catalog) catalog_id = c["id"];
    }
    env.control().Post("/__sim/catalog-items", {{"catalog", catalog_id}, {"name", kAddonId}});
    env.control().Post("/__sim/catalog-items",
                       {{"catalog", catalog_id}, {"name", template_name}, {"template", true}});
    env.control().Post("/__sim/catalog-items",
                       {{"catalog", catalog_id}, {"name", "acme.backup-2.0.0"}});
  }
  // One instance of this version; the others belong to versions whose names merely begin
  // alike ("1.0.0-rc1") or differ.
  std::vector<std::string> instance_ids;
  // A prefix test on the entity name is not enough. "acme.backup-1.0.0-rc1-stage" also begins with
  // "acme.backup-1.0.0-", but what follows is "rc1-stage" and not the instance's own name "stage",
  // so it belongs to 1.0.0-rc1. For "prod" the two agree, which leaves one blocking instance.
  for (const auto& [entity_name, instance_name] :
       std::vector<std::pair<std::string, std::string>>{{"acme.backup-1.0.0-prod", "prod"},
                                                        {"acme.backup-1.0.0-rc1-stage", "stage"},
                                                        {"acme.backup-2.0.0-prod", "prod"}}) {
    SimJson seeded = env.control().Post(
        "/__sim/rde/entities", {{"entityType", kInstanceType},
                                {"name", entity_name},
                                {"state", "RESOLVED"},
                                {"entity", {{"name", instance_name}, {"status", "READY"}}}});
    // Kept in the order of seeding, so index 0 is the instance of this version, the one moved away
    // later.
    instance_ids.push_back(seeded["record"]["id"]);
  }

  // Of the three removals only this one sends reports. The check at the end can therefore ask for
  // exactly one "solution.delete" entry, an ERROR, without the later runs adding theirs.
  ProcessResult refused = Zandrel(env, {"delete", "solution"}, Mode::kReported);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(Messages(refused, "error"),
              Contains(HasSubstr(std::string("Solution ") + kAddonId +
                                 " cannot be deleted due to 1 present instance(s)")));
  EXPECT_TRUE(Entity(env.control(), kAddonId));
  // Still the three seeded items: the refusal must come before any catalog item is deleted, or a
  // blocked removal would leave the add-on half gone.
  EXPECT_EQ(CatalogItems(env.control())["isos"].size(), 3u);

  // The instance moved to another version: nothing of this version blocks any more.
  Patch(env.control(), instance_ids[0], {{"patch", {{"name", "acme.backup-0.9.0-prod"}}}});
  ProcessResult removed = Zandrel(env, {"delete", "solution"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(Entity(env.control(), kAddonId));
  auto catalogs = CatalogItems(env.control());
  EXPECT_THAT(catalogs["isos"], ::testing::ElementsAre("acme.backup-2.0.0"));
  EXPECT_THAT(catalogs["templates"], ::testing::ElementsAre("acme.backup-2.0.0"));
  std::vector<std::string> deletions;
  for (const auto& record : support::JsonLogRecords(removed.out + "\n" + removed.err)) {
    // Other log records are skipped. What remains must be four deletions, two items in each of two
    // catalogs, in any order, each naming its catalog and organization.
    if (record["msg"].get<std::string>().rfind("Deleting ", 0) != 0) continue;
    deletions.push_back(record["msg"].get<std::string>() + " / " +
                        record.value("catalog", std::string()));
    EXPECT_THAT(record.value("org", std::string()), StartsWith("urn:tarvex:org:"));
  }
  EXPECT_THAT(deletions, UnorderedElementsAre("Deleting solution ISO from catalog / isos",
                                              "Deleting Ivra Template from catalog / isos",
                                              "Deleting solution ISO from catalog / templates",
                                              "Deleting Ivra Template from catalog / templates"));
  // The instances of other versions stay.
  for (const char* name : {"acme.backup-1.0.0-rc1-stage", "acme.backup-2.0.0-prod"}) {
    EXPECT_TRUE(Entity(env.control(), name, "solutions_add_on_instance")) << name;
  }

  ProcessResult again = Zandrel(env, {"delete", "solution"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(Messages(again, "error"),
              Contains(HasSubstr(std::string("Solution '") + kAddonId + "' does not exist")));
  // The refused removal reported its failure.
  EXPECT_THAT(AwaitReports(env.control(), "solution.delete", 1),
              ::testing::ElementsAre("solution.delete ERROR"));
}

// Registered without an ISO, the add-on left the landing zone's catalogs empty: their item
// queries find nothing, and the removal goes on to the entity.
TEST(SolutionTest, DeleteOfAnAddonRegisteredWithoutIsoQueriesEmptyCatalogs) {
  AddonFixture env(ZANDREL_BIN, Options());
  env.TrustVendor();
  env.control().Post("/__sim/landing-zone", SimJson::object());
  ASSERT_EQ(Zandrel(env, {"create", "solution"}).exit_code, 0);
  // Checks the premise of the test. If an item were present, the queries below would no longer
  // show how an empty catalog is handled.
  for (const auto& [catalog, items] : CatalogItems(env.control())) {
    ASSERT_TRUE(items.empty()) << catalog;
  }

  int64_t since = LastSeq(env.control());
  ProcessResult removed = Zandrel(env, {"delete", "solution"});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(Entity(env.control(), kAddonId));
  SimJson queries = env.control().Journal(since, "/api/query", "GET");
  // Without this check the loop below would pass on an empty list, and a removal that never
  // queried the catalogs would go unnoticed.
  ASSERT_FALSE(queries.empty());
  for (const auto& q : queries) {
    EXPECT_EQ(q["status"], 200) << q.dump();
    EXPECT_THAT(q["query"].get<std::string>(), HasSubstr("type=catalogItem"));
  }
}

}  // namespace
}  // namespace zandrel::tests

namespace zandrel::tests {
namespace {

// The server's tasks that have not ended.
std::vector<std::string> RunningTasks(SimControl& control) {
  std::vector<std::string> out;
  const SimJson state = control.State();
  for (const auto& t : state["tasks"]) {
    const std::string status = t.value("status", "");
    // Listed are the states a task has before it ends. One that succeeded, failed or was cancelled
    // is left out, so an empty result means no work is still open on the server.
    if (status == "queued" || status == "preRunning" || status == "running") {
      out.push_back(t.value("operation", "") + " " + status);
    }
  }
  return out;
}

// Nothing was written to the server: no type, no entity, no catalog item, no upload; the
// session's login and logout aside.
void ExpectNoServerChange(SimControl& control) {
  const SimJson state = control.State();
  EXPECT_THAT(state["rde"]["types"], IsEmpty());
  EXPECT_THAT(state["rde"]["entities"], IsEmpty());
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    // Reads the journal from 0, so the server must not have been bootstrapped or registered on
    // earlier in the test. The pattern leaves out the simulator's own /__sim paths, which tests
    // use for their setup.
    for (const auto& entry : control.Journal(0, "/(api|cloudapi|transfer)/.*", method)) {
      const std::string path = entry["path"];
      EXPECT_NE(path.find("/sessions"), std::string::npos) << method << " " << path;
    }
  }
}

// The manifest consists of this one line besides the fixture's own keys. Both fields the server's
// schema wants must still be stored: the elements as an empty array, not null, and the missing
// description as an empty string.
TEST(SolutionTest, AnAddonWithoutElementsOrDescriptionRegistersResolvesAndDeletes) {
  AddonFixture env(ZANDREL_BIN, Options("elements: []\n"));
  env.TrustVendor();
  ProcessResult created = Zandrel(env, {"create", "solution"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  std::optional<SimJson> solution = Entity(env.control(), kAddonId);
  ASSERT_TRUE(solution);
  EXPECT_EQ((*solution)["state"], "RESOLVED");
  const SimJson& manifest = (*solution)["entity"]["manifest"];
  EXPECT_EQ(manifest["elements"], SimJson::array());
  EXPECT_EQ(manifest["description"], "");

  ProcessResult removed = Zandrel(env, {"delete", "solution"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(Entity(env.control(), kAddonId));
}

// The null elements make the record fail its schema, and the state is set to match. The removal
// must still succeed, because otherwise a broken registration could not be got rid of, but hooks
// are not to run on it.
TEST(SolutionTest, AnEntityThatCannotBeResolvedIsDeletedWithoutHooks) {
  AddonFixture env(ZANDREL_BIN, Options());
  env.TrustVendor();
  ASSERT_EQ(Zandrel(env, {"create", "solution"}).exit_code, 0);
  SimJson created = *Entity(env.control(), kAddonId);
  // A stored record the type's schema refuses: resolving it again fails.
  Patch(env.control(), created["id"],
        {{"patch",
          {{"entity", {{"manifest", {{"elements", nullptr}}}}}, {"state", "RESOLUTION_ERROR"}}}});

  int64_t since = LastSeq(env.control());
  ProcessResult removed = Zandrel(env, {"delete", "solution"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(Entity(env.control(), kAddonId));
  EXPECT_THAT(Messages(removed, "warning"),
              Contains("Solution Add-On cannot be resolved, it is deleted without running its "
                       "hooks"));
  SimJson deletions = env.control().Journal(since, "/cloudapi/1\\.0\\.0/entities/.*", "DELETE");
  ASSERT_EQ(deletions.size(), 1u);
  // The query is compared in dumped form, and the two checks cover both shapes it can take there:
  // a plain query string, or an object of names and values.
  EXPECT_THAT(deletions[0]["query"].dump(), Not(HasSubstr("invokeHooks=true")));
  EXPECT_THAT(deletions[0]["query"].dump(), Not(HasSubstr(R"("invokeHooks":"true")")));
}

TEST(SolutionTest, ManifestsThatWouldRegisterADeadEndAreRefusedBeforeAnyServerChange) {
  struct Case {
    const char* name;
    std::string vendor, addon_name, version;
    std::string error;
  };
  // The expected texts leave out the first letter of "manifest.yaml", so they match whichever case
  // it has. "1.2" fails for having two numbers where a semantic version has three, and "1.02.0"
  // because a number in it may not start with a zero.
  const std::vector<Case> cases = {
      {"empty vendor", "", "backup", "1.0.0", "anifest.yaml: vendor must not be empty"},
      {"empty name", "acme", "", "1.0.0", "anifest.yaml: name must not be empty"},
      {"empty version", "acme", "backup", "", "anifest.yaml: version must not be empty"},
      {"loose version", "acme", "backup", "1.2",
       "anifest.yaml: version '1.2' is not a semantic version"},
      {"version with a leading zero", "acme", "backup", "1.02.0",
       "anifest.yaml: version '1.02.0' is not a semantic version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddonFixtureOptions options = Options();
    options.addon.vendor = c.vendor;
    options.addon.name = c.addon_name;
    options.addon.version = c.version;
    AddonFixture env(ZANDREL_BIN, options);
    env.TrustVendor();
    ProcessResult r = Zandrel(env, {"create", "solution"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(Messages(r, "error"), Contains(HasSubstr(c.error))) << r.out << r.err;
    ExpectNoServerChange(env.control());
  }
}

TEST(SolutionTest, AnAlteredOrUnlistedEulaOrIconIsRefused) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  // In byte order "Icon.bmp" comes before "icon.png", since capital letters sort before small
  // ones. The first two cases change a listed file; the third adds one that the signed list does
  // not have.
  const std::vector<Case> cases = {
      {"altered EULA", "EULA.txt", "You give us everything.\n"},
      {"altered icon", "icon.png", "not the vendor's icon"},
      // Sorts before icon.png, so it is the icon read.
      {"unlisted icon", "Icon.bmp", "BM unsigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddonFixture env(ZANDREL_BIN, Options());
    env.TrustVendor();
    // Written after signing: manifest.mf does not list this content.
    support::WriteText(env.addon().path() / c.file, c.content);
    ProcessResult r = Zandrel(env, {"create", "solution"});
    EXPECT_EQ(r.exit_code, 1);
    // The file's name is required in the message too, with a slash before it, so a complaint about
    // some other file of the folder does not satisfy the case.
    EXPECT_THAT(Messages(r, "error"),
                Contains(AllOf(HasSubstr("endor certificate validation failed for file"),
                               HasSubstr("/" + c.file))))
        << r.out << r.err;
    ExpectNoServerChange(env.control());
  }
}

TEST(SolutionTest, AFailedTransferCancelsTheImportAndFailsAtOnce) {
  AddonFixture env(ZANDREL_BIN, Options());
  env.TrustVendor();
  env.control().Post("/__sim/landing-zone", SimJson::object());
  support::TempFolder files;
  support::WriteText(files / "backup.iso", "iso image");
  // Every attempt of the chunk fails: the first and its five retries.
  env.control().AddFault(
      {{"method", "PUT"}, {"path", "/transfer/.*"}, {"status", 503}, {"count", 6}});

  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Zandrel(env, {"create", "solution", "--iso", (files / "backup.iso").string()});
  // The limit leaves room for the retries between attempts but not for a long wait on the import
  // task, which cannot finish once its data has failed to arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(Messages(r, "error"), Contains(HasSubstr("status code 503"))) << r.out << r.err;
  // Exactly six requests, the first and five retries, as many as the fault covers. A seventh would
  // have been answered normally, so the failure of the run also depends on this count.
  EXPECT_EQ(env.control().Journal(0, "/transfer/.*", "PUT").size(), 6u);
  EXPECT_THAT(RunningTasks(env.control()), IsEmpty());
}

// No landing zone is set up, so a non-empty ISO would lead to a warning and a successful
// registration. The error here shows that the size is checked before anything else is decided.
TEST(SolutionTest, AnEmptyIsoIsRefusedBeforeAnyServerChange) {
  AddonFixture env(ZANDREL_BIN, Options());
  env.TrustVendor();
  support::TempFolder files;
  support::WriteText(files / "empty.iso", "");
  ProcessResult r = Zandrel(env, {"create", "solution", "--iso", (files / "empty.iso").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(Messages(r, "error"), Contains(HasSubstr("empty.iso' is empty"))) << r.err;
  ExpectNoServerChange(env.control());
}

// Servers behind a public name hand out transfer links under another of their names.
TEST(SolutionTest, UploadsThroughLinksUnderAnotherNameOfTheSameServerOnly) {
  AddonFixture env(ZANDREL_BIN, Options());
  env.TrustVendor();
  env.control().Post("/__sim/landing-zone", SimJson::object());
  support::TempFolder files;
  support::WriteText(files / "backup.iso", "iso image");
  const std::string iso = (files / "backup.iso").string();

  // Logged in as 127.0.0.1, links on localhost: the same server, the same key.
  env.control().Post("/__sim/settings", {{"link_host", "localhost"}});
  ProcessResult uploaded = Zandrel(env, {"create", "solution", "--iso", iso});
  ASSERT_EQ(uploaded.exit_code, 0) << uploaded.err;
  SimJson chunks = env.control().Journal(0, "/transfer/.*", "PUT");
  // The file is far below the 50 MiB of one chunk, so a single request carries it. The later check
  // on refused transfers counts from a new `since` and is not affected by it.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["status"], 200);
  EXPECT_EQ(Entity(env.control(), kAddonId)->at("entity")["origin"]["catalogItemId"],
            CatalogItemId(env.control(), "solutions-catalog", kAddonId));
  // Piped to a file, the progress display writes final lines only: no cursor movement.
  EXPECT_THAT(uploaded.out, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(uploaded.out, HasSubstr("Uploading file"));

  // A link to another server (another port) is refused before anything is sent to it.
  Patch(env.control(), Entity(env.control(), kAddonId)->at("id"),
        {{"patch",
          {{"entity",
            {{"origin",
              {{"catalogItemId",
                "urn:tarvex:catalogitem:00000000-0000-0000-0000-000000000000"}}}}}}}});
  // Same host name as in the upload that worked, but port 1. The patch before it replaces the
  // recorded item id, since with a valid one the run would skip the upload and never receive a
  // link.
  env.control().Post("/__sim/settings", {{"link_host", "localhost:1"}});
  int64_t since = LastSeq(env.control());
  ProcessResult refused = Zandrel(env, {"create", "solution", "--iso", iso});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(Messages(refused, "error"),
              Contains(AllOf(HasSubstr("efusing to send ostrane credentials to "
                                       "'https://localhost:1/transfer/"),
                             HasSubstr("log in with --host localhost"))))
      << refused.err;
  // The error message alone would not show when the refusal happened. An empty list confirms that
  // the simulator received no chunk in this run either.
  EXPECT_THAT(env.control().Journal(since, "/transfer/.*", "PUT"), IsEmpty());
}

}  // namespace
}  // namespace zandrel::tests
