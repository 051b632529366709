// The command frame end to end: the built zandrel binary run in temporary add-on folders.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/process_runner.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;
using support::ProcessOptions;

// Declares no operations, so the "invoke" command is absent with it. The text ends in a line
// break, which lets tests append further keys directly.
constexpr const char* kManifest = R"(vendor: acme
name: backup
version: 1.2.0
friendlyName: Acme Backup
inputs:
  - name: retention-days
    type: Integer
    default: 30
)";

// Two operations with names of different length, in an order that is not alphabetical, so the help
// test can check both order and column alignment.
constexpr const char* kManifestWithOperations = R"(vendor: acme
name: backup
version: 1.2.0
operations:
  - name: rotate-keys
    description: Rotate the backup encryption keys
    action: rotate
    timeout: 5
  - name: compact
    description: Compact the backup store
    action: compact
    timeout: 5
)";

// Both texts are the parts of error messages that several tests look for, so a change of wording
// in the program is followed here once.
constexpr const char* kNotAddonFolder = "Current or provided folder is not a solutions folder";
constexpr const char* kNotAccepted = "You must accept the EULA";

// Replaces a file that exists, which lets a test swap the manifest between runs. The folder must
// exist already.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that can't be opened gives empty text instead of an error, so a missing log file shows up
// as a failed comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the program's own encoder to build input for the "-encoded" sources.
std::string Base64(const std::string& text) { return crypto::Base64Encode(crypto::AsBytes(text)); }

// Gives each test its own empty folder and runs the binary in it. No simulator is involved. The
// folder holds no manifest until a test calls WriteManifest, and without one commands are refused.
class CommandFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by all tests of the process. The process id keeps test programs running side by side
    // apart, and the counter keeps tests within one program apart.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("zandrel-frame-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  // Removes links themselves and not what they point to, so the tested binary survives the test
  // that links to it.
  void TearDown() override { fs::remove_all(dir_); }

  // May be called again within a test: the new text replaces the old one, and the next run reads
  // it.
  void WriteManifest(const std::string& text = kManifest) {
    WriteFile(dir_ / "manifest.yaml", text);
  }

  // Runs zandrel in the test folder with no ZANDREL_ variable of the caller's environment.
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    std::string input = "") {
    ProcessOptions options;
    options.args = std::move(args);
    options.cwd = dir_.string();
    options.env = std::move(env);
    options.input = std::move(input);
    // Entries have the form NAME=value. For "ZANDREL_HOST=x" the part before the equals sign,
    // "ZANDREL_HOST", is put on the list of variables to remove. Without this, a developer's own
    // settings could accept the terms or name a host.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("ZANDREL_", 0) == 0)
        options.unset_env.push_back(entry.substr(0, entry.find('=')));
    }
    return support::RunProcess(ZANDREL_BIN, options);
  }

  // The working folder of the runs. A manifest.yaml in it makes it an add-on folder.
  fs::path dir_;
};

// Joins the arguments with spaces for trace messages. Nothing is quoted, so the result is for
// reading and not for pasting into a shell.
std::string Describe(const std::vector<std::string>& args) {
  std::string out = "zandrel";
  for (const auto& a : args) out += " " + a;
  return out;
}

// The folder check comes before everything else: even help, version and unknown commands get the
// same error.
TEST_F(CommandFrameTest, WithoutManifestNoCommandRuns) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"version"},
      {"--help"},
      {"version", "--help"},
      {"--accept", "help"},
      {"create"},
      {"--accept", "get", "instances"},
      {"no-such-command"},
  };
  // The second pass puts a folder where the manifest file should be, and that must count as no
  // manifest. It has to come second because the folder stays in place.
  for (bool manifest_is_a_folder : {false, true}) {
    if (manifest_is_a_folder) fs::create_directory(dir_ / "manifest.yaml");
    for (const auto& args : cases) {
      SCOPED_TRACE(Describe(args) + (manifest_is_a_folder ? " (manifest.yaml is a folder)" : ""));
      ProcessResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr(kNotAddonFolder));
      // Nothing goes to standard output, not even the help text that was asked for.
      EXPECT_EQ(r.out, "");
    }
  }
}

// A manifest that exists but can't be read gives its own parse error, not the message about the
// wrong folder.
TEST_F(CommandFrameTest, UnreadableManifestStopsEveryCommandWithItsError) {
  // The name is a list where the program needs text.
  WriteManifest("name: [not, a, text]\n");
  ProcessResult r = Run({"version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot unmarshal !!seq into string"));
  // An empty file is present but holds no document, so the error is about the end of input.
  WriteManifest("");
  r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("EOF"));
}

TEST_F(CommandFrameTest, FindsTheAddonBesideTheExecutableAsStartedNotThroughLinks) {
  // The tool is started through a link placed in an add-on folder; the working folder holds no
  // manifest. The link's folder is the add-on folder, not the folder of the link's target.
  fs::path addon = dir_ / "addon";
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(addon);
  fs::create_directories(elsewhere);
  WriteFile(addon / "manifest.yaml", kManifest);
  // The target is made absolute because a relative link would be resolved from the link's own
  // folder.
  fs::create_symlink(fs::absolute(ZANDREL_BIN), addon / "zandrel");

  // The relative form is resolved from the working folder "elsewhere", so "../addon/zandrel" leads
  // to the same link.
  for (const std::string& argv0 : {(addon / "zandrel").string(), std::string("../addon/zandrel")}) {
    SCOPED_TRACE(argv0);
    ProcessOptions options;
    options.args = {"version"};
    options.cwd = elsewhere.string();
    options.argv0 = argv0;
    // The program started is the same in both rounds. What varies is argv0, from which the tool
    // has to work out its folder.
    ProcessResult r = support::RunProcess((addon / "zandrel").string(), options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SDK: "));
  }

  // Through PATH, as a shell finds it.
  ProcessOptions options;
  options.args = {"version"};
  options.cwd = elsewhere.string();
  // A bare name has no folder part, so the add-on folder can be found just by searching PATH,
  // where it comes first.
  options.argv0 = "zandrel";
  options.env = {{"PATH", addon.string() + ":/usr/bin:/bin"}};
  ProcessResult r = support::RunProcess((addon / "zandrel").string(), options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The arguments here end at a command group or ask for help, and help shown this way needs no
// acceptance: one case alone passes --accept, to show that it does no harm.
TEST_F(CommandFrameTest, CommandsWithoutActionPrintHelp) {
  WriteManifest();
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "Quorix Ostrane Solution Add-On CLI facilitates the installation"},
      {{"create"}, "Create resources."},
      {{"delete"}, "Delete resources."},
      {{"--help"}, "Available Commands:"},
      {{"version", "--help"}, "Show verbose CLI info."},
      {{"version", "-h"}, "help for version"},
      {{"get", "--accept", "--help"}, "Display one or many resources."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.expected));
    // The "SDK:" line is printed by the version command, so its absence shows that a help flag
    // stops the action from running.
    EXPECT_THAT(r.out, Not(HasSubstr("SDK:")));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandFrameTest, RootHelpListsPersistentOptionsInDeclarationOrder) {
  WriteManifest();
  ProcessResult r = Run({});
  ASSERT_EQ(r.exit_code, 0);
  // The space after "--source" keeps that entry from matching "--source-json" and the others that
  // begin alike.
  const std::vector<std::string> order = {
      "--accept",         "--source ",        "--source-json",  "--source-yaml", "--source-file",
      "--debug",          "--trace",          "--silent",       "--log-format",  "--log-file",
      "--debug-log-file", "--error-log-file", "--disable-novp", "--no-progress"};
  // Searching on from the last match turns an option listed too early into a missing one, so a
  // single loop checks presence and order.
  std::size_t last = 0;
  for (const auto& name : order) {
    std::size_t at = r.out.find(name, last);
    ASSERT_NE(at, std::string::npos) << name << " missing or out of order\n" << r.out;
    last = at;
  }
  EXPECT_THAT(r.out, HasSubstr("Source of the input parameters. One of: (stdin, json, "
                               "json-encoded, yaml, yaml-encoded)"));
  // Verb groups are listed in the order they are added.
  std::size_t get = r.out.find("\n  get "), version = r.out.find("\n  version "),
              publish = r.out.find("\n  publish ");
  EXPECT_LT(get, version);
  EXPECT_LT(version, publish);
  // This manifest declares no operations, so "invoke" must not be offered.
  EXPECT_EQ(r.out.find("\n  invoke "), std::string::npos);
}

TEST_F(CommandFrameTest, VersionRunsWithoutAcceptance) {
  WriteManifest();
  ProcessResult r = Run({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The pattern has to match the whole output, so an extra line would fail. Just the runtime line
  // is left open, as any text without a line break.
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex("SDK: HEAD\nRuntime: [^\n]+\nSolution Schema: 1\\.0\\.0\n"
                                      "Instance Schema: 1\\.0\\.0\nEnvironment: Development\n"));
  // Positional arguments are ignored; the verbose form adds the (empty) release notes.
  ProcessResult verbose = Run({"version", "extra", "-v"});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_EQ(verbose.out, r.out + "\n");
}

// Unlike the --help flag, the help command counts as an action and is refused without acceptance.
// The same goes for completion.
TEST_F(CommandFrameTest, EveryOtherActionNeedsAcceptance) {
  WriteManifest();
  // The last two entries show that another option does not stand in for acceptance and that
  // --accept=false is a refusal.
  const std::vector<std::vector<std::string>> refused = {{"help"},
                                                         {"help", "version"},
                                                         {"completion", "bash"},
                                                         {"completion", "zsh"},
                                                         {"--disable-novp", "help"},
                                                         {"--accept=false", "help"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(Describe(args));
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(kNotAccepted));
    EXPECT_EQ(r.out, "");
  }
  // The option works before the command words here and after them in the next run.
  ProcessResult help = Run({"--accept", "help", "version"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Print the version info"));
  ProcessResult after = Run({"completion", "bash", "--accept"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("complete -F"));
  // The script offers the command's own options first and the persistent ones after them.
  EXPECT_THAT(after.out, HasSubstr("\"version\") candidates=\"--verbose -v --accept"));
}

TEST_F(CommandFrameTest, AcceptanceFromDocumentOrEnvironment) {
  WriteManifest();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
  };
  // In the cases with several layers the winning layer disagrees with those below it, so a wrong
  // order would flip the exit code. With false in the document and true in the environment, for
  // example, the run must be refused with 1.
  const std::vector<Case> cases = {
      {"environment", {"help"}, {{"ZANDREL_ACCEPT", "true"}}, 0},
      {"environment 1", {"help"}, {{"ZANDREL_ACCEPT", "1"}}, 0},
      {"empty variable is unset", {"help"}, {{"ZANDREL_ACCEPT", ""}}, 1},
      {"environment no", {"help"}, {{"ZANDREL_ACCEPT", "no"}}, 1},
      {"document", {"--source", "json", "--source-json", R"({"accept": true})", "help"}, {}, 0},
      {"document key in other case",
       {"--source", "json", "--source-json", R"({"ACCEPT": "true"})", "help"},
       {},
       0},
      // One key on three layers: command line over document over environment.
      {"document over environment",
       {"--source", "json", "--source-json", R"({"accept": false})", "help"},
       {{"ZANDREL_ACCEPT", "true"}},
       1},
      {"command line over document",
       {"--source", "json", "--source-json", R"({"accept": false})", "--accept", "help"},
       {{"ZANDREL_ACCEPT", "false"}},
       0},
      {"command line false over environment",
       {"--accept=false", "help"},
       {{"ZANDREL_ACCEPT", "true"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // The message is checked on refusals so that another failure with exit code 1 can't pass for
    // one.
    if (c.exit_code != 0) {
      EXPECT_THAT(r.err, HasSubstr(kNotAccepted));
    }
  }
}

// The same order of layers for an option that takes text. Each layer names a different log file,
// and the file that appears tells which layer won.
TEST_F(CommandFrameTest, TextOptionResolvesCommandLineThenDocumentThenEnvironment) {
  WriteManifest();
  // With --trace the entry point's last record reaches the log file the option names.
  const std::string doc = R"({"log-file": "doc.log", "trace": true})";
  const std::map<std::string, std::string> env = {{"ZANDREL_LOG_FILE", "env.log"}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string expected_file;
  };
  // The cases drop one layer at a time from the top: all three, then document and environment,
  // then environment alone. The last one has no document to turn tracing on, so it passes --trace
  // itself.
  const std::vector<Case> cases = {
      {{"--source", "json", "--source-json", doc, "--log-file", "cmd.log", "version"},
       env,
       "cmd.log"},
      {{"--source", "json", "--source-json", doc, "version"}, env, "doc.log"},
      {{"--trace", "version"}, env, "env.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_file);
    // Clears what the case before left behind, as an old file would look like a wrong choice.
    // Removing a file that does not exist is not an error.
    for (const char* f : {"cmd.log", "doc.log", "env.log"}) fs::remove(dir_ / f);
    ProcessResult r = Run(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(ReadFile(dir_ / c.expected_file), HasSubstr("Completing background tasks"));
    for (const char* f : {"cmd.log", "doc.log", "env.log"}) {
      // The right side is a std::string, so this compares the characters and not the pointers.
      if (f != c.expected_file) {
        EXPECT_FALSE(fs::exists(dir_ / f)) << f;
      }
    }
  }
}

// Feeds the same two settings through the source kinds and expects the same help page from each.
TEST_F(CommandFrameTest, EachSourceKindReadsItsDocument) {
  WriteManifest();
  const std::string json_doc = R"({"accept": true, "operation": "help version"})";
  const std::string yaml_doc = "accept: true\noperation: help version\n";
  // The matching case names this file without a folder, so it is found from the working folder.
  WriteFile(dir_ / "params.json", json_doc);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  // In the case with lines, 45 characters of JSON and 60 spaces make 105 bytes, which encode to
  // 140 characters. The break at 76 goes in first so that the one at 40 does not shift it. The
  // decoder then has to skip both "\n" and "\r\n", and the parser the trailing spaces.
  const std::vector<Case> cases = {
      {"stdin", {"--source", "stdin"}, json_doc},
      {"json", {"--source", "json", "--source-json", json_doc}, ""},
      {"json-encoded", {"--source", "json-encoded", "--source-json", Base64(json_doc)}, ""},
      {"yaml", {"--source", "yaml", "--source-yaml", yaml_doc}, ""},
      {"yaml-encoded", {"--source", "yaml-encoded", "--source-yaml", Base64(yaml_doc)}, ""},
      // As base64 writes it: lines of 76 characters.
      {"json-encoded in lines",
       {"--source", "json-encoded", "--source-json",
        Base64(json_doc + std::string(60, ' ')).insert(76, "\n").insert(40, "\r\n")},
       ""},
      {"json-file", {"--source", "json-file", "--source-file", "params.json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document accepts the terms and selects "help version".
    ProcessResult r = Run(c.args, {}, c.input);
    // No case passes --accept, so exit code 0 already shows that the document was read.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Print the version info"));
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  zandrel version [flags]"));
  }
}

TEST_F(CommandFrameTest, OperationWordsComeBeforeTheCommandLine) {
  WriteManifest();
  // From the environment: "version" then the command line's "-v".
  ProcessResult r = Run({"-v"}, {{"ZANDREL_OPERATION", "version"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The empty line after the environment is what the verbose form adds, so "-v" did reach the
  // version command.
  EXPECT_THAT(r.out, HasSubstr("Environment: Development\n\n"));
  // Command words on the command line follow the document's and become arguments.
  r = Run({"--source", "json", "--source-json", R"({"operation": "help"})", "--accept", "version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("zandrel version [flags]"));
}

// Errors in the source stop the run before its command starts. The cases use "version", which
// needs no acceptance, so a refusal of the terms can't hide the expected message.
TEST_F(CommandFrameTest, SourceErrorsStopTheConstruction) {
  WriteManifest();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    // Empty unless a case sets it. The "empty stdin" case depends on this default.
    std::string input = "";
  };
  // The first five cases lack a value, and the message names the format and the flag to use. An
  // empty value, as in the json-encoded case, counts as none.
  const std::vector<Case> cases = {
      {"json without value",
       {"--source", "json", "version"},
       "Input parameters in JSON format must be provided to --source-json flag"},
      {"json-encoded without value",
       {"--source", "json-encoded", "--source-json", "", "version"},
       "Input parameters in base64-encoded JSON format must be provided to --source-json flag"},
      {"yaml without value",
       {"--source", "yaml", "version"},
       "Input parameters in YAML format must be provided to --source-yaml flag"},
      {"yaml-encoded without value",
       {"--source", "yaml-encoded", "version"},
       "Input parameters in base64-encoded YAML format must be provided to --source-yaml flag"},
      {"json-file without value",
       {"--source", "json-file", "version"},
       "File with input parameters in JSON format must be provided to --source-file flag"},
      {"unknown kind", {"--source", "xml", "version"}, "Unrecognized input source 'xml'"},
      {"json-file missing",
       {"--source", "json-file", "--source-file", "nope.json", "version"},
       "nope.json"},
      {"bad json", {"--source", "json", "--source-json", "{", "version"}, "parse error"},
      {"not an object",
       {"--source", "json", "--source-json", "[1]", "version"},
       "cannot unmarshal array"},
      {"bad base64", {"--source", "json-encoded", "--source-json", "!!", "version"}, "base64"},
      {"bad yaml", {"--source", "yaml", "--source-yaml", "a: [", "version"}, "Yaml: line 1"},
      {"empty stdin", {"--source", "stdin", "version"}, "end of input"},
      {"source as last argument", {"version", "--source"}, "Flag needs an argument: --source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args, {}, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // An empty output shows that the version command did not run.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandFrameTest, SourceOptionsReadTheirValueInEitherForm) {
  WriteManifest();
  // The document accepts the terms and selects "help version".
  const std::string doc = R"({"accept": true, "operation": "help version"})";
  // Covers the separate and the joined form for either option. The last entry has spaces and a
  // line break in its value, which must stay part of one argument.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--source=json", "--source-json", doc},
           {"--source", "json", "--source-json=" + doc},
           {"--source=json", "--source-json=" + doc},
           {"--source=json-encoded", "--source-json=" + Base64(doc)},
           {"--source=yaml", "--source-yaml=accept: true\noperation: help version\n"}}) {
    SCOPED_TRACE(Describe(args));
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  zandrel version [flags]"));
  }
  // An empty joined value is no value; --source-json without --source reads nothing.
  ProcessResult r = Run({"--source=json", "--source-json=", "version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Input parameters in JSON format must be provided to --source-json flag"));
  // The document would have accepted the terms, so the refusal shows that it was not read.
  r = Run({"--source-json=" + doc, "help"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(kNotAccepted));
}

// The command list depends on the manifest, so the same folder is tried first without operations
// and then with two.
TEST_F(CommandFrameTest, InvokeExistsOnlyWithDeclaredOperations) {
  WriteManifest();
  ProcessResult r = Run({"--accept", "invoke"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Unknown command \"invoke\" for \"zandrel\""));

  WriteManifest(kManifestWithOperations);
  // Works without --accept because "invoke" alone has no action and just prints its help.
  r = Run({"invoke"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Invoke add-on operation."));
  // Names are padded to the longest one: "rotate-keys" has 11 characters and two spaces after it,
  // "compact" has 7 and gets six.
  std::size_t rotate = r.out.find("rotate-keys  Rotate the backup encryption keys");
  std::size_t compact = r.out.find("compact      Compact the backup store");
  ASSERT_NE(rotate, std::string::npos) << r.out;
  // The operations keep the order of the manifest, which here is not alphabetical.
  EXPECT_LT(rotate, compact);
  r = Run({"invoke", "compact", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Below an operation stands the leaf "instance", which takes its description from the manifest.
  EXPECT_THAT(r.out, HasSubstr("  instance  Compact the backup store"));
  ProcessResult root = Run({});
  EXPECT_THAT(root.out, HasSubstr("\n  invoke "));
}

// A mistake on the command line gives one line of error and no help text.
TEST_F(CommandFrameTest, ParserFailuresAreReportedOnceWithoutUsage) {
  WriteManifest();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message names the group in which the lookup failed: "zandrel" for a word at the top,
  // "zandrel create" for one below it.
  const std::vector<Case> cases = {
      {{"version", "--bogus"}, "Unknown flag: --bogus"},
      {{"--accept", "nothing"}, "Unknown command \"nothing\" for \"zandrel\""},
      {{"--accept", "create", "nothing"}, "Unknown command \"nothing\" for \"zandrel create\""},
      {{"--accept", "help", "nothing"}, "Unknown help topic [nothing]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // A single line break means a single line, so neither a repeated message nor a usage text can
    // slip in.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandFrameTest, FailureAtDebugLevelCarriesCallStacks) {
  WriteManifest();
  // The same failure without --debug serves as the comparison: it must not mention source files.
  ProcessResult plain = Run({"--accept", "help", "nothing"});
  EXPECT_THAT(plain.err, Not(HasSubstr("zandrel/src/")));
  ProcessResult debug = Run({"--accept", "--debug", "help", "nothing"});
  EXPECT_EQ(debug.exit_code, 1);
  EXPECT_THAT(debug.err, HasSubstr("Unknown help topic [nothing]"));
  // The colon after the file name is where a stack frame goes on to give the line.
  EXPECT_THAT(debug.err, HasSubstr("zandrel/src/cmd/command.cpp:"));
}

// Nested aliases that expand to far more values than the text holds.
std::string AliasBomb() {
  // The first list holds 10 values, and each of the next 11 holds the one before it ten times.
  // Level i stands for 10 to the power i + 1 values, so a11 would expand to 10 to the power 12
  // from just twelve lines of text.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Starts at 1 because the first alias is already written, which makes ten per list.
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

// Hostile manifests and input documents end quickly with a clear error, never a crash or a hang.
TEST_F(CommandFrameTest, HostileManifestsAndDocumentsEndWithAClearError) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // The brackets balance, so the depth of 200000 is the sole reason to refuse it. At 400000
  // characters it is too long for one argument on Linux and is passed through standard input.
  const std::string deep_json = std::string(200000, '[') + std::string(200000, ']');
  // The manifest cases append to a good manifest, so the added line is the one cause of the error.
  // The document cases keep the manifest as it is.
  const std::vector<Case> cases = {
      {"self-referencing anchor",
       std::string(kManifest) + "tags: &t [*t]\n",
       {"version"},
       "",
       "alias refers to a node that contains it"},
      {"nested aliases",
       std::string(kManifest) + AliasBomb(),
       {"version"},
       "",
       "document expands to more than"},
      {"nested aliases in a document",
       kManifest,
       {"--source", "yaml", "--source-yaml", AliasBomb(), "version"},
       "",
       "document expands to more than"},
      {"self-referencing anchor in a document",
       kManifest,
       {"--source", "yaml", "--source-yaml", "a: &a [*a]", "version"},
       "",
       "alias refers to a node that contains it"},
      {"deeply nested JSON document",
       kManifest,
       {"--source", "stdin", "version"},
       deep_json,
       "nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteManifest(c.manifest);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = Run(c.args, {}, c.input);
    // Ending within ten seconds shows that the input was refused before it was expanded in full.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    // A signal here would mean a crash, such as a stack overflow on the deep document. The exit
    // code alone would not say so clearly.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // Compares contents. When the manifest is at fault, the error also has to name the file to be
    // corrected.
    if (c.manifest != kManifest) {
      EXPECT_THAT(r.err, HasSubstr("/manifest.yaml"));
    }
  }
  // Only the first document of a manifest is read: a stray "," ends it with the parser's error.
  WriteManifest(std::string(kManifest) + ",\n");
  ProcessResult r = Run({"version"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  // The version command fails here although its manifest is complete up to the stray character.
  EXPECT_THAT(r.err, HasSubstr("end of map not found"));
}

// A configured port beyond any int is refused by every command, never cut down to another port.
TEST_F(CommandFrameTest, AnOutOfRangeConfiguredPortIsRefused) {
  WriteManifest();
  // One command runs without a login and the other with one, so the port check is shown not to
  // depend on the login options.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--accept", "get", "certificates"},
        std::vector<std::string>{"--accept", "get", "instances", "--username", "u", "--password",
                                 "p"}}) {
    SCOPED_TRACE(Describe(args));
    // The number is 4294967296 + 443. Cut to 32 bits it would become 443, a valid port, and the
    // command would go on to connect there. The check therefore has to see the full value.
    ProcessResult r = Run(args, {{"ZANDREL_HOST", "127.0.0.1"}, {"ZANDREL_PORT", "4294967739"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Flag port must be between 1 and 65535."));
    // The refusal comes before the command prints anything, so no part of a listing may appear.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zandrel::tests
