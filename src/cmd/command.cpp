/*
 * Builds a command tree on top of CLI11 and runs one command from it. Registering an option both
 * records a Flag, from which help and completion are rendered, and binds the caller's variable in
 * the command's CLI11 app, which fills it during the parse. Execute, called on the root, parses
 * the arguments, follows the parsed sub-commands down to the selected one, rejects stray words and
 * flags, and then prints help or runs the nearest pre-run hook and the action. Commands and
 * options must therefore be in place before Execute. Parser errors are reworded and rethrown as
 * the tool's own errors.
 */
#include "cmd/command.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "errors/errors.hpp"

namespace zandrel::cmd {

namespace {

// Builds the name list CLI11 expects: "output" with shorthand "o" gives "-o,--output", and without
// a shorthand just "--output".
std::string OptionSpec(std::string_view name, std::string_view shorthand) {
  std::string spec;
  if (!shorthand.empty()) spec = fmt::format("-{},", shorthand);
  return spec + fmt::format("--{}", name);
}

// Wraps the text in double quotes and puts a backslash before each inner quote or backslash, so
// a"b becomes "a\"b". Messages, default texts and the completion script share it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "  -o, --output string" or "      --accept".
std::string FlagLeft(const Flag& f) {
  // The six blanks are as wide as "  -o, ", so long names line up whether or not an option has a
  // shorthand.
  std::string left = f.shorthand.empty() ? "      " : fmt::format("  -{}, ", f.shorthand);
  left += "--" + f.name;
  if (f.type != "bool") left += " " + f.type;
  return left;
}

void RenderFlags(std::ostream& out, const std::vector<const Flag*>& flags) {
  std::size_t width = 0;
  // The widest left part must be known before the first line is written. With "  -o, --output
  // string" (21 characters) as the widest, "      --accept" (14) is followed by 21 - 14 + 3 = 10
  // blanks, and both usage texts start in the same column.
  for (const Flag* f : flags) width = std::max(width, FlagLeft(*f).size());
  for (const Flag* f : flags) {
    std::string left = FlagLeft(*f);
    out << left << std::string(width - left.size() + 3, ' ') << f->usage;
    if (!f->hide_default && !f->default_text.empty()) out << " (default " << f->default_text << ")";
    out << "\n";
  }
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The parser's messages in the words of this tool: "flag needs an argument: --name" and
// "invalid argument "x" for "--name" flag"; others as the parser gives them.
std::string ParserMessage(const CLI::ParseError& e) {
  std::string text = e.what();
  constexpr std::string_view kConvert = "Could not convert: ";
  if (text.rfind(kConvert, 0) == 0) {
    std::string rest = text.substr(kConvert.size());
    // Splitting at the first " = " keeps a value that itself contains " = " whole. "Could not
    // convert: --count = abc" becomes: invalid argument "abc" for "--count" flag.
    auto eq = rest.find(" = ");
    if (eq != std::string::npos) {
      return fmt::format("invalid argument {} for {} flag", Quote(rest.substr(eq + 3)),
                         Quote(rest.substr(0, eq)));
    }
  }
  constexpr std::string_view kMissing = " missing";
  auto colon = text.find(':');
  // The error type alone does not mean that a value is absent, so the text must also end in "
  // missing". What stands before the first colon is then taken as the option's name.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && colon != std::string::npos &&
      text.size() > kMissing.size() &&
      text.compare(text.size() - kMissing.size(), kMissing.size(), kMissing) == 0) {
    return "flag needs an argument: " + text.substr(0, colon);
  }
  return text;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits that turn the first i characters of a into the first j of b. The first
  // column is deletions only and the first row insertions only, which gives the main loop its
  // starting values.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two crossed neighbours count as one edit instead of two substitutions: "craete" is one
      // edit from "create". The checks on i and j keep the indexes two back within range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// 'unknown command "craete" for "zandrel"', then the command meant when one name is close
// enough (two edits, or the word starts it), else where the commands are listed.
std::string UnknownCommandMessage(const Command& parent, std::string_view word) {
  std::string text =
      fmt::format("unknown command {} for {}", Quote(word), Quote(parent.CommandPath()));
  std::vector<std::string> close;
  for (const auto& child : parent.Commands()) {
    // The prefix test catches unfinished words that the distance would miss: "inst" is five edits
    // from "instances" but starts it. The empty word is excluded there because it starts every
    // name.
    bool near = EditDistance(word, child->Name()) <= 2 ||
                (!word.empty() && child->Name().rfind(word, 0) == 0);
    // Aliases are compared by distance only, and a match still suggests the command's main name,
    // once per child however many of its aliases are close.
    for (const auto& alias : child->Aliases()) near = near || EditDistance(word, alias) <= 2;
    if (near) close.push_back(Quote(child->Name()));
  }
  if (!close.empty()) {
    std::string list;
    for (std::size_t i = 0; i < close.size(); ++i) {
      // The first entry gets no separator, the last one " or " and those between a comma, so three
      // names read "a", "b" or "c".
      list += (i == 0 ? "" : i + 1 == close.size() ? " or " : ", ") + close[i];
    }
    return text + fmt::format("; did you mean {}?", list);
  }
  return text + fmt::format("; run \"{} --help\" for its commands", parent.CommandPath());
}

// --- FlagSet -----------------------------------------------------------------------------------

Flag& FlagSet::Register(std::string_view name, std::string_view shorthand, std::string type,
                        std::string_view usage, std::string default_text) {
  Flag f;
  f.name = std::string(name);
  f.shorthand = std::string(shorthand);
  f.type = std::move(type);
  f.usage = std::string(usage);
  f.default_text = std::move(default_text);
  // The container is a deque, so adding an option at the end leaves references and pointers to
  // earlier flags valid. The returned reference and the pointers handed out by Find and
  // InheritedFlags depend on that.
  flags_.push_back(std::move(f));
  return flags_.back();
}

void FlagSet::String(std::string* target, std::string_view name, std::string value,
                     std::string_view usage) {
  StringP(target, name, "", std::move(value), usage);
}

void FlagSet::StringP(std::string* target, std::string_view name, std::string_view shorthand,
                      std::string value, std::string_view usage) {
  // The default text has to be made before value is moved into the target. An empty default is
  // recorded as no text, so help prints no "(default ...)" for it.
  Register(name, shorthand, "string", usage, value.empty() ? "" : Quote(value));
  *target = std::move(value);
  // CLI11 keeps a reference to the target and writes to it during the parse, so the variable must
  // outlive this command's last parse. The same holds for the other option types.
  owner_->app_->add_option(OptionSpec(name, shorthand), *target, std::string(usage))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void FlagSet::Bool(bool* target, std::string_view name, bool value, std::string_view usage) {
  BoolP(target, name, "", value, usage);
}

void FlagSet::BoolP(bool* target, std::string_view name, std::string_view shorthand, bool value,
                    std::string_view usage) {
  // Only a true default is worth showing; false is recorded as no default.
  Register(name, shorthand, "bool", usage, value ? "true" : "");
  *target = value;
  owner_->app_->add_flag(OptionSpec(name, shorthand), *target, std::string(usage))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void FlagSet::Int(int* target, std::string_view name, int value, std::string_view usage) {
  IntP(target, name, "", value, usage);
}

void FlagSet::IntP(int* target, std::string_view name, std::string_view shorthand, int value,
                   std::string_view usage) {
  // Zero is treated as no default, so help shows a number only when it differs from zero.
  Register(name, shorthand, "int", usage, value == 0 ? "" : std::to_string(value));
  *target = value;
  owner_->app_->add_option(OptionSpec(name, shorthand), *target, std::string(usage))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void FlagSet::StringSlice(std::vector<std::string>* target, std::string_view name,
                          std::vector<std::string> value, std::string_view usage) {
  std::string text;
  // The default list {"a", "b"} is shown as [a,b], while an empty list leaves the text empty and
  // help silent about it.
  if (!value.empty()) {
    text = "[";
    for (std::size_t i = 0; i < value.size(); ++i) text += (i ? "," : "") + value[i];
    text += "]";
  }
  Register(name, "", "strings", usage, text);
  *target = std::move(value);
  // Given values replace the default rather than adding to it.
  owner_->app_->add_option(OptionSpec(name, ""), *target, std::string(usage))
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void FlagSet::StringArray(std::vector<std::string>* target, std::string_view name,
                          std::vector<std::string> value, std::string_view usage) {
  std::string text;
  if (!value.empty()) {
    text = "[";
    for (std::size_t i = 0; i < value.size(); ++i) text += (i ? "," : "") + value[i];
    text += "]";
  }
  Register(name, "", "stringArray", usage, text);
  *target = std::move(value);
  // One value per occurrence: later words stay arguments of the command.
  owner_->app_->add_option(OptionSpec(name, ""), *target, std::string(usage))
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Changes only the record that help reads; the target keeps its default. The option must already
// be registered in this set, since a name that is not found is ignored.
void FlagSet::HideDefault(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) f.hide_default = true;
  }
}

const Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  // The local and persistent sets of a command share one CLI11 app, so asking the app alone would
  // also answer for options of the other set. The record check limits the answer to this set.
  if (Find(name) == nullptr) return false;
  const CLI::Option* opt = owner_->app_->get_option_no_throw("--" + std::string(name));
  // Counts occurrences rather than comparing values, so an option given with its default value
  // still counts as changed.
  return opt != nullptr && opt->count() > 0;
}

// --- Command -----------------------------------------------------------------------------------

Command::Command(std::string use, std::string short_text, std::string long_text)
    : use_(std::move(use)),
      short_(std::move(short_text)),
      long_(std::move(long_text)),
      flags_(this, false),
      persistent_flags_(this, true) {
  // "help [command]" gives the name "help". Without a blank, find returns npos and substr takes
  // the whole text.
  name_ = use_.substr(0, use_.find(' '));
  app_ = std::make_shared<CLI::App>(short_, name_);
  // Removes CLI11's built-in help option, which would end the parse with an exception. The plain
  // flag that replaces it just sets help_, and Execute decides later what to print.
  app_->set_help_flag();
  app_->add_flag("-h,--help", help_, "help for " + name_);
  // Collects the words that are neither options nor sub-command names. Execute either passes them
  // to the action or reports the first as an unknown command.
  app_->add_option("args", positional_);
  // At most one sub-command per level: later words are arguments of the command they follow.
  app_->require_subcommand(0, 1);
}

Command::~Command() = default;

void Command::AddAlias(std::string alias) {
  // The parser gets its copy first, because the next line moves the string away.
  app_->alias(alias);
  aliases_.push_back(std::move(alias));
}

bool Command::HasNameOrAlias(std::string_view word) const {
  if (word == name_) return true;
  return std::find(aliases_.begin(), aliases_.end(), word) != aliases_.end();
}

void Command::RunPreRun(Command& command, const Args& args) {
  // Passes this command as the owner, so that the hook can hand it to TearDownPersistentPreRunE
  // and continue the search above itself.
  if (pre_run_) pre_run_(*this, command, args);
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

void Command::AddCommand(std::shared_ptr<Command> child) {
  // The link to the parent does not own it, while the parent shares ownership of the child. A
  // child kept elsewhere must not use this link after its parent is gone.
  child->parent_ = this;
  // Options of the commands above are accepted after a sub-command's name as well.
  child->app_->fallthrough();
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->HasNameOrAlias(word)) return c.get();
  }
  return nullptr;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Starts at the parent, so the command's own persistent options are left out; Help lists those
  // under "Flags" instead. The pointers refer into the ancestors' sets and are valid only while
  // those commands exist.
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_flags_.Flags()) out.push_back(&f);
  }
  return out;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return name_;
  return parent_->CommandPath() + " " + name_;
}

std::ostream& Command::Out() const {
  // The nearest stream set on the way up wins, so setting one on the root redirects the whole tree
  // except where a command below has its own.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::string Command::Help() const {
  std::ostringstream out;
  const std::string& top = long_.empty() ? short_ : long_;
  if (!top.empty()) out << top << "\n\n";
  std::string path = CommandPath();
  out << "Usage:\n";
  // A command with both an action and sub-commands gets two usage lines. The bare path is printed
  // only when it has neither.
  if (Runnable()) out << "  " << path << " [flags]\n";
  if (!children_.empty()) out << "  " << path << " [command]\n";
  if (!Runnable() && children_.empty()) out << "  " << path << "\n";
  if (!aliases_.empty()) {
    out << "\nAliases:\n  " << name_;
    for (const auto& a : aliases_) out << ", " << a;
    out << "\n";
  }
  if (!children_.empty()) {
    out << "\nAvailable Commands:\n";
    std::size_t width = 0;
    for (const auto& c : children_) width = std::max(width, c->name_.size());
    for (const auto& c : children_) {
      out << "  " << c->name_ << std::string(width - c->name_.size() + 2, ' ') << c->short_ << "\n";
    }
  }
  std::vector<const Flag*> local;
  for (const auto& f : flags_.Flags()) local.push_back(&f);
  for (const auto& f : persistent_flags_.Flags()) local.push_back(&f);
  // The constructor registers --help directly with the parser, not in a FlagSet, so its entry is
  // made by hand here. It must live until RenderFlags returns, since the list holds a pointer to
  // it.
  Flag help{"help", "h", "bool", "help for " + name_, "", false};
  local.push_back(&help);
  out << "\nFlags:\n";
  RenderFlags(out, local);
  auto inherited = InheritedFlags();
  if (!inherited.empty()) {
    out << "\nGlobal Flags:\n";
    RenderFlags(out, inherited);
  }
  if (!children_.empty()) {
    out << "\nUse \"" << path << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

namespace {

// Fills two maps for the completion script: words maps a command's path to what may follow it, and
// names maps each typed path to the path of main names. The root's path is empty. For "instance"
// with alias "i" below "create", both "create instance" and "create i" map to "create instance".
// Recursing with the main path is enough, because the script resolves each word before it looks at
// the next.
void CollectCompletion(const Command& c, const std::string& path,
                       std::map<std::string, std::string>& words,
                       std::map<std::string, std::string>& names) {
  std::vector<std::string> list;
  for (const auto& child : c.Commands()) {
    list.push_back(child->Name());
    for (const auto& a : child->Aliases()) list.push_back(a);
  }
  auto add_flag = [&](const Flag& f) {
    list.push_back("--" + f.name);
    if (!f.shorthand.empty()) list.push_back("-" + f.shorthand);
  };
  for (const auto& f : c.Flags().Flags()) add_flag(f);
  for (const auto& f : c.PersistentFlags().Flags()) add_flag(f);
  for (const Flag* f : c.InheritedFlags()) add_flag(*f);
  list.push_back("--help");
  words[path] = JoinWords(list);
  for (const auto& child : c.Commands()) {
    std::string child_path = path.empty() ? child->Name() : path + " " + child->Name();
    std::string prefix = path.empty() ? "" : path + " ";
    names[prefix + child->Name()] = child_path;
    for (const auto& a : child->Aliases()) names[prefix + a] = child_path;
    CollectCompletion(*child, child_path, words, names);
  }
}

}  // namespace

std::string Command::BashCompletion() const {
  std::map<std::string, std::string> words;
  std::map<std::string, std::string> names;
  CollectCompletion(*this, "", words, names);
  std::string fn = "__" + name_ + "_complete";
  std::ostringstream out;
  out << "# bash completion for " << name_ << "\n";
  out << fn << "() {\n";
  out << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" word i\n";
  out << "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out << "    word=\"${COMP_WORDS[i]}\"\n";
  // The script rebuilds the command path from the words before the cursor; the expansion adds a
  // blank only once path is non-empty. For "create i" it first matches "create", then "create i",
  // which resolves to the main name. Options and their values match no pattern and leave the path
  // as it was.
  out << "    case \"${path:+$path }$word\" in\n";
  for (const auto& [typed, canonical] : names) {
    out << "      " << Quote(typed) << ") path=" << Quote(canonical) << " ;;\n";
  }
  out << "    esac\n";
  out << "  done\n";
  out << "  local candidates=\"\"\n";
  out << "  case \"$path\" in\n";
  for (const auto& [path, list] : words) {
    out << "    " << Quote(path) << ") candidates=" << Quote(list) << " ;;\n";
  }
  out << "  esac\n";
  // compgen keeps the candidates that begin with the word under the cursor.
  out << "  COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n";
  out << "}\n";
  out << "complete -F " << fn << " " << name_ << "\n";
  return out.str();
}

void Command::AddFrameworkCommands() {
  // Execute comes through here on every call, so the lookups keep a second run from adding the
  // commands twice. They also leave a command or alias of the same name that the program added
  // itself in place.
  if (FindChild("help") == nullptr) {
    auto help = std::make_shared<Command>(
        "help [command]", "Help about any command",
        fmt::format("Help provides help for any command in the application.\nSimply type {} help "
                    "[path to command] for full details.",
                    name_));
    help->SetRun([](Command& self, const Args& args) {
      // Walks down from the root by name or alias, one word per level, so "help create instance"
      // shows the help of that sub-command and plain "help" that of the root. A word that matches
      // nothing fails the whole topic, and no partial help is printed.
      Command* target = &self.Root();
      for (const auto& word : args) {
        Command* next = target->FindChild(word);
        if (next == nullptr) {
          throw errors::Newf("unknown help topic [{}]", JoinWords(args));
        }
        target = next;
      }
      self.Out() << target->Help();
    });
    AddCommand(std::move(help));
  }
  if (FindChild("completion") == nullptr) {
    auto completion = std::make_shared<Command>(
        "completion", "Generate the autocompletion script for the specified shell",
        fmt::format("Generate the autocompletion script for {} for the specified shell.\nSee each "
                    "sub-command's help for details on how to use the generated script.",
                    name_));
    auto bash = std::make_shared<Command>(
        "bash", "Generate the autocompletion script for bash",
        fmt::format("Generate the autocompletion script for the bash shell.\n\nTo load "
                    "completions in your current shell session:\n\n\tsource <({} completion bash)",
                    name_));
    bash->SetRun([](Command& self, const Args&) { self.Out() << self.Root().BashCompletion(); });
    auto zsh = std::make_shared<Command>(
        "zsh", "Generate the autocompletion script for zsh",
        fmt::format("Generate the autocompletion script for the zsh shell.\n\nTo load "
                    "completions in your current shell session:\n\n\tsource <({} completion zsh)",
                    name_));
    zsh->SetRun([](Command& self, const Args&) {
      // The three parts must stay in this order: the compdef line has to come first for zsh, and
      // bashcompinit has to be loaded before the bash script calls complete.
      self.Out() << "#compdef " << self.Root().Name() << "\n"
                 << "autoload -U +X bashcompinit && bashcompinit\n"
                 << self.Root().BashCompletion();
    });
    completion->AddCommand(std::move(bash));
    completion->AddCommand(std::move(zsh));
    AddCommand(std::move(completion));
  }
}

void Command::Execute(const Args& args) {
  if (!children_.empty()) AddFrameworkCommands();
  // The root collects every word no command takes, so that they can be reported here.
  app_->allow_extras();
  // CLI11's vector overload takes arguments from the back, so {"create", "instance"} must be
  // passed as {"instance", "create"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app_->parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw errors::New(ParserMessage(e));
  }
  Command* selected = this;
  bool help = help_;
  for (;;) {
    Command* next = nullptr;
    // Each level has at most one parsed child, so the first one found is the next step down. The
    // walk ends at the deepest command named, and --help given at any level on the way counts.
    for (const auto& c : selected->children_) {
      if (c->app_->parsed()) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) break;
    selected = next;
    help = help || selected->help_;
  }

  const Args& positional = selected->positional_;
  // The command is found first: a misspelt command is reported as such, not as the first of
  // the flags after it, which its own command would have taken. A leaf with sub-commands takes
  // no words either, so a misspelt sub-command is not run as the leaf.
  // A word right after an unknown flag is taken for that flag's value: the flag is the mistake.
  std::vector<std::string> unknown_flags;
  for (const auto& extra : app_->remaining()) {
    // A lone "-" is not counted as a flag.
    if (extra.size() > 1 && extra[0] == '-') unknown_flags.push_back(extra);
  }
  // Words are accepted only by a command that has an action and no sub-commands; for others the
  // first word is an error.
  if (!positional.empty() && (!selected->Runnable() || !selected->children_.empty())) {
    const std::string& word = positional.front();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != word) continue;
      // For "--bogus x" the word before "x" is an unknown flag, so the flag is reported. For
      // "--bogus=1 x" the flag already carries its value, so "x" is reported as an unknown
      // command. Only the first place where the word occurs is examined.
      const std::string& before = i > 0 ? args[i - 1] : std::string();
      if (i > 0 && before.find('=') == std::string::npos &&
          std::find(unknown_flags.begin(), unknown_flags.end(), before) != unknown_flags.end()) {
        throw errors::Newf("unknown flag: {}", before);
      }
      break;
    }
    throw errors::New(UnknownCommandMessage(*selected, word));
  }
  // Tested before help is considered, so "--bogus --help" fails instead of printing help.
  if (!unknown_flags.empty()) throw errors::Newf("unknown flag: {}", unknown_flags.front());
  if (help) {
    selected->Out() << selected->Help();
    return;
  }
  // Both help branches return before the hook search, so showing help this way triggers no hook.
  if (!selected->Runnable()) {
    selected->Out() << selected->Help();
    return;
  }
  // The search includes the selected command itself and stops at the first hook. Hooks further up
  // run only if that one calls TearDownPersistentPreRunE. A hook that throws keeps the action from
  // running.
  for (Command* c = selected; c != nullptr; c = c->parent_) {
    if (c->HasPreRun()) {
      c->RunPreRun(*selected, positional);
      break;
    }
  }
  selected->run_(*selected, positional);
}

std::string GetCommandFullPath(const Command* command) {
  // The recursion ends above the root with an empty string, which gives every path its leading
  // slash: the root alone is "/zandrel".
  if (command == nullptr) return "";
  return fmt::format("{}/{}", GetCommandFullPath(command->Parent()), command->Name());
}

void TearDownPersistentPreRunE(const Command& owner, Command& command, const Args& args) {
  // Runs one hook at most. To go through the whole chain, each hook has to make this call with its
  // own owner.
  for (Command* c = owner.Parent(); c != nullptr; c = c->Parent()) {
    if (c->HasPreRun()) {
      c->RunPreRun(command, args);
      return;
    }
  }
}

}  // namespace zandrel::cmd
