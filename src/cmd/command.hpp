// A thin command layer over CLI11: a tree of named commands with parent links, aliases, short
// and long texts, persistent options that every command below the one declaring them accepts,
// pre-run hooks and actions, and help and shell-completion output of our own.
//
// CLI11 parses the options; this layer selects the command, renders help and runs the hook and
// action. The framework prints nothing on failure: Execute throws, and the entry point reports.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace zandrel::cmd {

using Args = std::vector<std::string>;

class Command;

// A pre-run hook: `owner` is the command the hook belongs to, `command` the command being
// executed (a descendant of owner, or owner itself), `args` its positional arguments.
using PreRunHook = std::function<void(Command& owner, Command& command, const Args& args)>;
// An action: the executed command and its positional arguments. Failures are thrown.
using Action = std::function<void(Command& command, const Args& args)>;

// One registered option, as help and completion show it.
struct Flag {
  std::string name;       // without dashes
  std::string shorthand;  // one letter, or empty
  std::string type;       // "string", "int", "bool", "strings" or "stringArray"
  std::string usage;
  std::string default_text;  // the default as help shows it; empty for none
  bool hide_default = false;
};

// The options of one command: local ones, or persistent ones inherited by every descendant.
class FlagSet {
 public:
  FlagSet(Command* owner, bool persistent) : owner_(owner), persistent_(persistent) {}

  // Each binds an option to `target`, which takes `value` now and the parsed value when the
  // option is given. Options may be written "--name value" or "--name=value"; a boolean option
  // alone means true ("--name=false" sets false). Given twice, the last value wins.
  void String(std::string* target, std::string_view name, std::string value,
              std::string_view usage);
  void StringP(std::string* target, std::string_view name, std::string_view shorthand,
               std::string value, std::string_view usage);
  void Bool(bool* target, std::string_view name, bool value, std::string_view usage);
  void BoolP(bool* target, std::string_view name, std::string_view shorthand, bool value,
             std::string_view usage);
  void Int(int* target, std::string_view name, int value, std::string_view usage);
  void IntP(int* target, std::string_view name, std::string_view shorthand, int value,
            std::string_view usage);
  // Repeatable; values may also be separated by ",".
  void StringSlice(std::vector<std::string>* target, std::string_view name,
                   std::vector<std::string> value, std::string_view usage);

  // Repeatable; each occurrence adds exactly one value, never split (a value may hold ",").
  // Values given replace the default list.
  void StringArray(std::vector<std::string>* target, std::string_view name,
                   std::vector<std::string> value, std::string_view usage);

  // Help shows no default for this option (secrets).
  void HideDefault(std::string_view name);

  // Whether the option was given on the command line.
  bool Changed(std::string_view name) const;
  // The options in the order of declaration.
  const std::deque<Flag>& Flags() const { return flags_; }
  const Flag* Find(std::string_view name) const;

 private:
  Flag& Register(std::string_view name, std::string_view shorthand, std::string type,
                 std::string_view usage, std::string default_text);

  Command* owner_;
  bool persistent_;
  std::deque<Flag> flags_;
};

class Command {
 public:
  // `use` starts with the command's name ("instances", "version"); `short_text` is shown in
  // command lists, `long_text` (or the short one) at the top of the command's help.
  explicit Command(std::string use, std::string short_text = "", std::string long_text = "");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  void AddAlias(std::string alias);
  // True when `word` is the name or an alias.
  bool HasNameOrAlias(std::string_view word) const;

  void SetPreRun(PreRunHook hook) { pre_run_ = std::move(hook); }
  void SetRun(Action action) { run_ = std::move(action); }
  bool HasPreRun() const { return static_cast<bool>(pre_run_); }
  bool Runnable() const { return static_cast<bool>(run_); }
  // Runs this command's own pre-run hook for `command`.
  void RunPreRun(Command& command, const Args& args);

  Command* Parent() const { return parent_; }
  Command& Root();
  void AddCommand(std::shared_ptr<Command> child);
  const std::vector<std::shared_ptr<Command>>& Commands() const { return children_; }
  // The child with this name or alias, or null.
  Command* FindChild(std::string_view word) const;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // Persistent options of the ancestors, nearest first.
  std::vector<const Flag*> InheritedFlags() const;

  // "zandrel create instance".
  std::string CommandPath() const;
  // The help text of this command.
  std::string Help() const;
  // A bash completion script for the tree below this command (zsh loads it through
  // bashcompinit).
  std::string BashCompletion() const;

  // Where help and completion output goes (standard output when null).
  void SetOut(std::ostream* out) { out_ = out; }
  std::ostream& Out() const;

  // Root only: parses `args` (the program path left out), selects a command and runs it. The
  // root gains a "help" and a "completion" command on first use. A command without an action
  // (the root, a verb group), or any command given --help, prints its help. Otherwise the
  // nearest pre-run hook on the way from the command up to the root runs, then the action.
  // Unknown commands and options, missing or invalid values and failures of hooks and actions
  // are thrown; nothing is printed for them.
  void Execute(const Args& args);
  // The same with the arguments set by SetArgs.
  void Execute() { Execute(args_); }
  void SetArgs(Args args) { args_ = std::move(args); }

  CLI::App& App() { return *app_; }

 private:
  friend class FlagSet;
  void AddFrameworkCommands();

  std::string use_;
  std::string name_;
  std::string short_;
  std::string long_;
  std::vector<std::string> aliases_;
  PreRunHook pre_run_;
  Action run_;
  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<Command>> children_;
  std::shared_ptr<CLI::App> app_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  bool help_ = false;
  std::vector<std::string> positional_;
  std::ostream* out_ = nullptr;
  Args args_;
};

// The failure for a word that names no sub-command of `parent`: 'unknown command "<word>" for
// "<parent's path>"', followed by the sub-commands the word is close to, or by where they are
// listed.
std::string UnknownCommandMessage(const Command& parent, std::string_view word);

// "/zandrel/create/instance": the parent's path, "/" and the name; empty for no command.
std::string GetCommandFullPath(const Command* command);

// Runs the pre-run hook of the nearest ancestor of `owner` (the command whose own hook is
// calling this) that has one, for `command` and `args`; does nothing when no ancestor has a
// hook. Starting above the owner, rather than above the executed command, keeps a hook on a
// command with sub-commands from finding itself again.
void TearDownPersistentPreRunE(const Command& owner, Command& command, const Args& args);

}  // namespace zandrel::cmd
