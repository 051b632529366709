/*
 * Exercises the command tree end to end: option parsing, alias lookup, hook order, help text and
 * error messages. Tests build their trees afresh, mostly through Tree, whose hooks and actions
 * append to one list of calls, so a single comparison shows both what ran and in which order.
 * Option values are read from the bound variables after Execute returns. Parser failures are
 * expected as exceptions, with nothing written to the output.
 */
#include "cmd/command.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.hpp"

namespace zandrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree: root (hook, --accept, --level) with "get instances" (alias "instance") and
// "retry instance" (own hook) with "upgrade" below it.
struct Tree {
  // The raw pointers below borrow commands that are kept alive through this root, so they are
  // valid only as long as it is.
  std::shared_ptr<Command> root = std::make_shared<Command>("zandrel", "Root", "Root long text");
  Command* instances = nullptr;
  Command* retry_instance = nullptr;
  Command* upgrade = nullptr;
  bool accept = false;
  int level = 0;
  std::string name;
  std::string secret;
  std::vector<std::string> calls;
  Args last_args;
  std::ostringstream out;

  Tree() {
    root->SetOut(&out);
    // Flags are bound to the addresses of members and the lambdas capture this, so a Tree must
    // stay where it was constructed.
    root->PersistentFlags().Bool(&accept, "accept", false, "Accept");
    root->PersistentFlags().Int(&level, "level", 3, "Level");
    // Records both the command that owns the hook and the one being executed, as in
    // "root-hook:zandrel:instances".
    root->SetPreRun([this](Command& owner, Command& c, const Args&) {
      calls.push_back("root-hook:" + owner.Name() + ":" + c.Name());
    });

    auto get = std::make_shared<Command>("get", "Display");
    auto inst = std::make_shared<Command>("instances", "List instances");
    inst->AddAlias("instance");
    inst->Flags().StringP(&name, "name", "n", "default-name", "Instance name");
    inst->Flags().String(&secret, "password", "hunter2", "Password");
    // The default still applies to the variable; only its display in the help text is suppressed.
    inst->Flags().HideDefault("password");
    inst->SetRun([this](Command& c, const Args& args) {
      calls.push_back("run:" + c.Name());
      last_args = args;
    });
    instances = inst.get();
    get->AddCommand(inst);
    root->AddCommand(get);

    auto retry = std::make_shared<Command>("retry", "Retry");
    auto ri = std::make_shared<Command>("instance", "Retry instance");
    ri->SetPreRun([this](Command& owner, Command& c, const Args& args) {
      // Runs the hook found above this one first. Without the call the root hook would be missing
      // from the list, because a command's nearest hook takes the place of those further up.
      TearDownPersistentPreRunE(owner, c, args);
      calls.push_back("instance-hook:" + c.Name());
    });
    ri->SetRun([this](Command& c, const Args&) { calls.push_back("run:" + c.Name()); });
    auto up = std::make_shared<Command>("upgrade", "Retry upgrade");
    up->SetRun([this](Command& c, const Args&) { calls.push_back("run:" + c.Name()); });
    upgrade = up.get();
    ri->AddCommand(up);
    retry_instance = ri.get();
    retry->AddCommand(ri);
    root->AddCommand(retry);
  }
};

TEST(Command, OptionsInEitherFormAnywhereBelowTheirCommand) {
  struct Case {
    Args args;
    bool accept;
    int level;
    std::string name;
  };
  // Where an option is repeated, the last occurrence wins: "--accept --accept=false" ends as
  // false, and names x then y end as y. In "get --level 7 instances" the 7 must be consumed as a
  // value, not looked up as a subcommand.
  const std::vector<Case> cases = {
      {{"get", "instances"}, false, 3, "default-name"},
      {{"--accept", "get", "instances", "--name", "a"}, true, 3, "a"},
      {{"get", "instances", "--accept", "--level=5", "-n", "b"}, true, 5, "b"},
      {{"get", "--level", "7", "instances", "--name=c"}, false, 7, "c"},
      {{"get", "instances", "--accept", "--accept=false"}, false, 3, "default-name"},
      {{"get", "instances", "--name", "x", "--name", "y"}, false, 3, "y"},
  };
  for (const auto& c : cases) {
    // Parsed values and recorded calls stay in the tree, so each row needs its own.
    Tree t;
    t.root->Execute(c.args);
    EXPECT_EQ(t.accept, c.accept);
    EXPECT_EQ(t.level, c.level);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"root-hook:zandrel:instances", "run:instances"}));
  }
}

TEST(Command, AliasesAndPositionalArguments) {
  Tree t;
  // The alias selects "instances", and the call list shows the real name. The later "get" and
  // "retry" are command names too, but "instances" has no children, so they stay positional.
  t.root->Execute({"get", "instance", "one", "get", "retry"});
  EXPECT_EQ(t.calls.back(), "run:instances");
  EXPECT_EQ(t.last_args, (Args{"one", "get", "retry"}));
  // The variable holds its default here, yet the flag does not count as changed because it was not
  // given.
  EXPECT_TRUE(t.instances->Flags().Changed("name") == false);
}

TEST(Command, HookOfASubCommandWithChildrenRunsTheRootHookOnce) {
  Tree t;
  // "upgrade" has no hook of its own, so it uses the one of its parent "instance", which in turn
  // triggers the root hook.
  t.root->Execute({"retry", "instance", "upgrade"});
  EXPECT_EQ(t.calls, (std::vector<std::string>{"root-hook:zandrel:upgrade", "instance-hook:upgrade",
                                               "run:upgrade"}));
  Tree direct;
  direct.root->Execute({"retry", "instance"});
  EXPECT_EQ(direct.calls, (std::vector<std::string>{"root-hook:zandrel:instance",
                                                    "instance-hook:instance", "run:instance"}));
}

TEST(Command, CommandsWithoutActionAndHelpRequestsPrintHelpWithoutHooks) {
  // The root and "get" have no action; the other rows ask for help explicitly, before or after the
  // command and in short form.
  for (const Args& args : std::vector<Args>{
           {}, {"get"}, {"get", "instances", "--help"}, {"--help", "get"}, {"retry", "-h"}}) {
    Tree t;
    t.root->Execute(args);
    EXPECT_TRUE(t.calls.empty());
    EXPECT_THAT(t.out.str(), HasSubstr("Usage:"));
  }
}

TEST(Command, ParserFailuresAreThrownNotPrinted) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"nothing"}, "unknown command \"nothing\" for \"zandrel\""},
      {{"get", "nothing"}, "unknown command \"nothing\" for \"zandrel get\""},
      {{"get", "instances", "--bogus"}, "unknown flag: --bogus"},
      {{"get", "instances", "--level", "abc"}, "invalid argument \"abc\" for \"--level\" flag"},
      {{"get", "instances", "--name"}, "flag needs an argument: --name"},
      {{"get", "instances", "--accept=maybe"}, "invalid argument \"maybe\" for \"--accept\" flag"},
      // The command is found before the flags that follow it are judged.
      {{"gte", "instances", "--name", "x", "--bogus"},
       "unknown command \"gte\" for \"zandrel\"; did you mean \"get\"?"},
      {{"get", "instanse", "--name", "x"},
       "unknown command \"instanse\" for \"zandrel get\"; did you mean \"instances\"?"},
      {{"fetch", "--bogus"},
       "unknown command \"fetch\" for \"zandrel\"; run \"zandrel --help\" for its commands"},
      {{"retry", "instance", "upgarde"},
       "unknown command \"upgarde\" for \"zandrel retry instance\"; did you mean \"upgrade\"?"},
      {{"get", "instanse", "--help"}, "unknown command \"instanse\" for \"zandrel get\""},
      // A word after an unknown flag is that flag's value, not a misspelt command.
      {{"retry", "instance", "--nmae", "prod"}, "unknown flag: --nmae"},
  };
  for (const auto& c : cases) {
    Tree t;
    try {
      t.root->Execute(c.args);
      // This records the failure without throwing, so the remaining rows still run.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const errors::ZandrelError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // Parsing has to finish before the first hook starts, so a bad command line leaves no trace in
    // either place.
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(Command, HelpShowsDefaultsButNotSecretOnes) {
  Tree t;
  std::string help = t.instances->Help();
  EXPECT_THAT(help, HasSubstr("List instances\n\nUsage:\n  zandrel get instances [flags]\n"));
  EXPECT_THAT(help, HasSubstr("Aliases:\n  instances, instance\n"));
  EXPECT_THAT(help,
              HasSubstr("  -n, --name string       Instance name (default \"default-name\")\n"));
  EXPECT_THAT(help, HasSubstr("      --password string   Password\n"));
  EXPECT_THAT(help, Not(HasSubstr("hunter2")));
  // The false default of --accept is left out while the 3 of --level is shown, and the
  // descriptions are aligned across both rows.
  EXPECT_THAT(
      help,
      HasSubstr(
          "Global Flags:\n      --accept      Accept\n      --level int   Level (default 3)\n"));
}

TEST(Command, ArrayOptionsTakeOneWholeValuePerOccurrence) {
  struct Case {
    Args args;
    std::vector<std::string> values;
    Args positional;
  };
  // The first occurrence replaces the defaults instead of adding to them, a comma does not split a
  // value, and an empty string counts as a value, giving one empty entry.
  const std::vector<Case> cases = {
      {{"x"}, {"d1", "d2"}, {}},
      {{"x", "--tag", "a,b", "--tag=c"}, {"a,b", "c"}, {}},
      {{"x", "--tag", "a", "b"}, {"a"}, {"b"}},
      {{"x", "--tag", ""}, {""}, {}},
  };
  for (const auto& c : cases) {
    auto root = std::make_shared<Command>("zandrel");
    auto x = std::make_shared<Command>("x");
    std::vector<std::string> values;
    Args positional;
    x->Flags().StringArray(&values, "tag", {"d1", "d2"}, "Tags");
    x->SetRun([&](Command&, const Args& args) { positional = args; });
    Command* leaf = x.get();
    root->AddCommand(x);
    root->Execute(c.args);
    EXPECT_EQ(values, c.values) << c.args.size();
    EXPECT_EQ(positional, c.positional);
    EXPECT_EQ(leaf->Flags().Find("tag")->type, "stringArray");
    // The default text keeps describing d1 and d2 even after parsing has replaced the values.
    EXPECT_EQ(leaf->Flags().Find("tag")->default_text, "[d1,d2]");
  }
}

TEST(Command, FullPaths) {
  Tree t;
  EXPECT_EQ(GetCommandFullPath(nullptr), "");
  EXPECT_EQ(GetCommandFullPath(t.root.get()), "/zandrel");
  EXPECT_EQ(GetCommandFullPath(t.instances), "/zandrel/get/instances");
  EXPECT_EQ(GetCommandFullPath(t.upgrade), "/zandrel/retry/instance/upgrade");
}

TEST(Command, TearDownWithoutAncestorHookDoesNothing) {
  Command lone("lone");
  // No command stands above this one, so the search for a hook ends at once.
  TearDownPersistentPreRunE(lone, lone, {});
  Tree t;
  // From the root itself there is nothing above.
  TearDownPersistentPreRunE(*t.root, *t.upgrade, {});
  EXPECT_TRUE(t.calls.empty());
}

}  // namespace
}  // namespace zandrel::cmd
