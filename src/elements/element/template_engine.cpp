/*
 * Parses text with {{ }} actions into a flat list of nodes and runs that list to build the output.
 * Template::Parse cuts the text at the delimiters and hands the inside of each action to
 * ActionParser, a recursive descent parser that builds pipelines of commands made of operands.
 * Template::Execute copies text nodes as they stand and has Executor evaluate each pipeline, where
 * a stage's result becomes the last argument of the next. Syntax errors and unknown function names
 * surface during parsing, before a function is called, and Executor relies on the shapes the
 * parser has checked.
 */
#include "elements/element/template_engine.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "json/text.hpp"

namespace zandrel::elements::element::tmpl {

// --- Parse tree ---------------------------------------------------------------------------

struct Pipeline;

// `kind` tells which of the three fields below it is meaningful. The nested pipeline is held by
// pointer because Pipeline contains commands, which contain operands, so its type is still
// incomplete here.
struct Operand {
  enum class Kind { kFunction, kLiteral, kPipeline };
  Kind kind = Kind::kLiteral;
  std::string function;                // kFunction
  json::Json literal;                  // kLiteral
  std::shared_ptr<Pipeline> pipeline;  // kPipeline
};

// Once parsed, a command has at least one operand, and it has more than one only when the first is
// a function.
struct Command {
  std::vector<Operand> operands;
  int line = 1;
};

struct Pipeline {
  std::vector<Command> commands;
};

struct Template::Node {
  bool is_action = false;
  std::string text;   // text node
  Pipeline pipeline;  // action
  int line = 1;
};

namespace {

using NodeList = std::vector<std::shared_ptr<const Template::Node>>;

[[noreturn]] void ParseFail(const std::string& name, int line, const std::string& reason) {
  throw std::runtime_error(fmt::format("template: {}:{}: {}", name, line, reason));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one action's inside (between the delimiters).
class ActionParser {
 public:
  ActionParser(const std::string& name, const std::string& text, int line,
               const FunctionMap& functions)
      : name_(name), text_(text), line_(line), functions_(functions) {}

  Pipeline ParseAction() {
    SkipSpace();
    if (pos_ >= text_.size()) Fail("missing value for command");
    Pipeline p = ParsePipeline(0);
    SkipSpace();
    // A command stops at the end, at '|' or at ')', and the pipeline loop consumes each '|'. What
    // can be left here is therefore a ')' without its opening parenthesis.
    if (pos_ < text_.size()) Fail(fmt::format("unexpected {} in command", Quoted(text_[pos_])));
    return p;
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) const {
    ParseFail(name_, CurrentLine(), reason);
  }

  // Counts the line breaks before the read position on each call, so no separate line counter has
  // to be kept in step with `pos_`.
  int CurrentLine() const {
    int line = line_;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line;
    }
    return line;
  }

  static std::string Quoted(char c) { return json::QuoteText(std::string(1, c)); }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  Pipeline ParsePipeline(int depth) {
    // Each parenthesis adds one level, while further stages of a pipe add none. The limit also
    // bounds the recursion of Executor, which descends through the same tree.
    if (depth > kMaxNesting) Fail("nesting too deep");
    Pipeline p;
    while (true) {
      Command cmd = ParseCommand(depth);
      // A command comes back empty when nothing stands before '|', ')' or the end, so a doubled or
      // trailing '|' fails here. Executor takes the first operand of a command without checking
      // that there is one.
      if (cmd.operands.empty()) Fail("missing value for command");
      p.commands.push_back(std::move(cmd));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    // A piped value can only be handed to a function.
    for (size_t i = 1; i < p.commands.size(); ++i) {
      if (p.commands[i].operands.front().kind != Operand::Kind::kFunction) {
        Fail("non executable command in pipeline stage " + std::to_string(i + 1));
      }
    }
    return p;
  }

  Command ParseCommand(int depth) {
    Command cmd;
    cmd.line = CurrentLine();
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size()) break;
      char c = text_[pos_];
      if (c == '|' || c == ')') break;
      cmd.operands.push_back(ParseOperand(depth));
    }
    // Only a function takes arguments.
    if (cmd.operands.size() > 1 && cmd.operands.front().kind != Operand::Kind::kFunction) {
      Fail("can't give argument to non-function");
    }
    return cmd;
  }

  Operand ParseOperand(int depth) {
    char c = text_[pos_];
    Operand op;
    if (c == '(') {
      ++pos_;
      op.kind = Operand::Kind::kPipeline;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ')')
        Fail("missing value for parenthesized pipeline");
      op.pipeline = std::make_shared<Pipeline>(ParsePipeline(depth + 1));
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ')') Fail("unclosed left paren");
      ++pos_;
      return op;
    }
    // Raw strings take their content as it stands, with no escapes and no way to hold a backquote.
    // They are the form to use in element specs: JSON encoding writes a double quote inside a text
    // as \", and a backslash cannot start an operand.
    if (c == '`') {
      size_t end = text_.find('`', pos_ + 1);
      if (end == std::string::npos) Fail("unterminated raw quoted string");
      op.literal = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return op;
    }
    if (c == '"') {
      op.literal = ParseQuoted();
      return op;
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      op.literal = ParseNumber();
      return op;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
        ++pos_;
      }
      std::string word = text_.substr(start, pos_ - start);
      if (word == "true" || word == "false") {
        op.literal = (word == "true");
        return op;
      }
      // Names are checked while parsing, so a misspelled function fails the template before an
      // earlier action has run.
      if (!functions_.contains(word)) Fail(fmt::format("function \"{}\" not defined", word));
      op.kind = Operand::Kind::kFunction;
      op.function = word;
      return op;
    }
    Fail(fmt::format("unexpected {} in command", Quoted(c)));
  }

  std::string ParseQuoted() {
    std::string out;
    ++pos_;
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("unterminated quoted string");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) Fail("unterminated quoted string");
      // The character after the backslash is consumed here, so an escaped quote does not end the
      // string. Escapes other than those listed fail instead of being copied through.
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        default:
          Fail("invalid syntax in quoted string");
      }
    }
  }

  json::Json ParseNumber() {
    size_t start = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '|' &&
           text_[pos_] != ')' && text_[pos_] != '(') {
      ++pos_;
    }
    std::string word = text_.substr(start, pos_ - start);
    std::string digits = word;
    // from_chars accepts a leading minus but no plus, so the plus is dropped. The error below
    // still quotes the word as written.
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    int64_t i = 0;
    auto [iptr, iec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // An integer must use up the whole word, otherwise the word is tried as a double: 42 stays an
    // integer, while 1e3 stops after the 1 and becomes 1000.0. An integer too large for 64 bits
    // also ends up as a double.
    if (!digits.empty() && iec == std::errc() && iptr == digits.data() + digits.size()) return i;
    double d = 0;
    auto [dptr, dec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (!digits.empty() && dec == std::errc() && dptr == digits.data() + digits.size()) return d;
    Fail(fmt::format("bad number syntax: {}", json::QuoteText(word)));
  }

  const std::string& name_;
  const std::string& text_;
  int line_;
  const FunctionMap& functions_;
  size_t pos_ = 0;
};

void TrimRight(std::string& s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
}

}  // namespace

// A value that is absent prints as an empty text. Arrays, objects and null print as JSON text,
// which Execute then escapes, so {"a":1} reaches the output as {\"a\":1}.
std::string PrintValue(const Value& v) {
  if (!v.HasValue()) return "";
  const json::Json& j = *v.value;
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number()) return json::FormatNumber(j);
  return j.dump();
}

Template Template::Parse(std::string name, const std::string& text, const FunctionMap& functions) {
  auto nodes = std::make_shared<NodeList>();
  int line = 1;
  size_t pos = 0;
  bool trim_next = false;
  auto count_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (text[i] == '\n') ++line;
    }
  };
  // The bound includes text.size() so that a text ending in an action gets one last round, which
  // finds an empty chunk and leaves through the break.
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    std::string chunk =
        text.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    if (trim_next) {
      size_t skip = 0;
      while (skip < chunk.size() && IsSpace(chunk[skip])) ++skip;
      chunk.erase(0, skip);
    }
    // The dash trims only when white space follows it, so {{-3}} remains the number -3. With both
    // markers, "a {{- 3 -}} b" gives "a3b".
    bool trim_before = open != std::string::npos && open + 3 < text.size() &&
                       text[open + 2] == '-' && IsSpace(text[open + 3]);
    if (trim_before) TrimRight(chunk);
    if (!chunk.empty()) {
      auto node = std::make_shared<Node>();
      node->text = chunk;
      node->line = line;
      nodes->push_back(node);
    }
    if (open == std::string::npos) {
      count_lines(pos, text.size());
      break;
    }
    // The line moves on only after the text node has taken its own starting line, so errors in the
    // action name the line of its opening braces.
    count_lines(pos, open);
    size_t inner_start = open + 2 + (trim_before ? 2 : 0);
    // The first }} ends the action even inside a string literal or a comment, so neither can
    // contain that pair.
    size_t close = text.find("}}", inner_start);
    if (close == std::string::npos) ParseFail(name, line, "unclosed action");
    size_t inner_end = close;
    trim_next = false;
    if (inner_end >= inner_start + 2 && text[inner_end - 1] == '-' &&
        IsSpace(text[inner_end - 2])) {
      trim_next = true;
      inner_end -= 2;
    }
    std::string inner = text.substr(inner_start, inner_end - inner_start);
    // A comment holds nothing to run.
    size_t first = inner.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && inner.compare(first, 2, "/*") == 0) {
      size_t last = inner.find_last_not_of(" \t\r\n");
      if (last < first + 3 || inner.compare(last - 1, 2, "*/") != 0) {
        ParseFail(name, line, "unclosed comment");
      }
    } else {
      auto node = std::make_shared<Node>();
      node->is_action = true;
      node->line = line;
      node->pipeline = ActionParser(name, inner, line, functions).ParseAction();
      nodes->push_back(node);
    }
    count_lines(open, close + 2);
    pos = close + 2;
  }
  Template t;
  t.name_ = std::move(name);
  t.nodes_ = std::move(nodes);
  // The template owns a copy of the map, so the caller's map may go away. Whatever the functions
  // themselves point to must still live until Execute has finished.
  t.functions_ = std::make_shared<const FunctionMap>(functions);
  return t;
}

namespace {

// Evaluates parsed pipelines. It holds references to the template's name and functions, so it is
// made inside Execute and does not outlast it.
struct Executor {
  const std::string& name;
  const FunctionMap& functions;

  Value Run(const Pipeline& p) const {
    std::optional<Value> piped;
    // Each stage takes over the previous result and replaces it. The dereference after the loop
    // relies on the parser, which rejects a pipeline without commands.
    for (const Command& cmd : p.commands) piped = RunCommand(cmd, std::move(piped));
    return *piped;
  }

  Value Operand(const tmpl::Operand& op) const {
    switch (op.kind) {
      case tmpl::Operand::Kind::kLiteral:
        return Value::Plain(op.literal);
      case tmpl::Operand::Kind::kPipeline:
        return Run(*op.pipeline);
      case tmpl::Operand::Kind::kFunction:
        // A function name alone among arguments is called without arguments.
        return Call(op.function, {}, 1);
    }
    return Value::Plain(nullptr);
  }

  Value RunCommand(const Command& cmd, std::optional<Value> piped) const {
    const tmpl::Operand& head = cmd.operands.front();
    // A literal or parenthesized head returns without looking at `piped`. Nothing is lost, since
    // the parser allows such a head only in the first stage, where there is no piped value yet.
    if (head.kind != tmpl::Operand::Kind::kFunction) return Operand(head);
    std::vector<Value> args;
    for (size_t i = 1; i < cmd.operands.size(); ++i) args.push_back(Operand(cmd.operands[i]));
    // The piped value goes last, after the written arguments, and functions such as `default`
    // depend on that position.
    if (piped) args.push_back(std::move(*piped));
    return Call(head.function, std::move(args), cmd.line);
  }

  Value Call(const std::string& function, std::vector<Value> args, int line) const {
    auto it = functions.find(function);
    if (it == functions.end()) {
      throw std::runtime_error(
          fmt::format("template: {}:{}: function \"{}\" not defined", name, line, function));
    }
    try {
      return it->second(args);
    } catch (const TemplateError&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(
          fmt::format("template: {}:{}: executing \"{}\" at <{}>: error "
                      "calling {}: {}",
                      name, line, name, function, function, e.what()));
    }
  }
};

}  // namespace

// Evaluates the actions afresh on each call, so `random` can give a different text every time. An
// exception from a function discards the output built so far, and the caller gets no partial text.
std::string Template::Execute() const {
  std::string out;
  Executor exec{name_, *functions_};
  for (const auto& node : *nodes_) {
    if (!node->is_action) {
      out += node->text;
      continue;
    }
    // Text nodes are already JSON, but a value is raw: a"b must become a\"b or it would end the
    // surrounding JSON string early.
    out += json::EscapeJsonString(PrintValue(exec.Run(node->pipeline)));
  }
  return out;
}

}  // namespace zandrel::elements::element::tmpl
