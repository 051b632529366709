// The one error model of zandrel.
//
// Failures are thrown as exceptions. Our own errors derive from errors::Error, a cheap handle to a
// shared node, so copies thrown and caught refer to the same error and CausedBy changes it for
// every holder. Anything else that is thrown (std::exception from a library, or a non-standard
// object) is turned into a node of its own by FromException/FromCurrentException when it must be
// carried inside one of ours.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zandrel::errors {

// How an error is printed.
enum class Form {
  kPlain,    // the message chain on one line; what Error()/what() return
  kDefault,  // as kPlain, but status errors add their status suffix
  kVerbose,  // every level with its call stack
  kQuoted,   // the inner error's text in double quotes
  // As kDefault, with a server's JSON error answer given by its "message": the failure text
  // that records keep (the verbose form belongs in log files, not in stored records).
  kFailure,
};

// One resolved frame of a call stack.
struct Frame {
  uintptr_t pc = 0;
  std::string function;  // demangled, "unknown" when not found
  std::string file;      // "unknown" when not found
  int line = 0;

  std::string Verbose() const;      // function "\n\t" file ":" line
  std::string FileBase() const;     // base name of file
  std::string VerboseFile() const;  // function "\n\t" file
  std::string ShortName() const;    // after the last "/", then after the first "."
  std::string LineNumber() const;   // line in decimal
  std::string Default() const;      // base name ":" line
  std::string MarshalText() const;  // "unknown" or "function file:line"
};

// Frame lists, for callers that format them themselves.
std::string FramesDefault(const std::vector<Frame>& frames);  // "[" default forms joined by " " "]"
std::string FramesFile(const std::vector<Frame>& frames);     // "[" file forms joined by " " "]"
std::string FramesVerbose(const std::vector<Frame>& frames);  // line feed + verbose form, each

// A captured call stack: up to 32 return addresses, innermost first. Names, files and lines are
// resolved only when the stack is printed.
class Stack {
 public:
  static constexpr int kMaxFrames = 32;
  // Captures the caller's stack, skipping `skip` frames above the caller of Capture.
  static std::shared_ptr<const Stack> Capture(int skip = 0);
  // A stack of return addresses captured elsewhere (tests).
  static std::shared_ptr<const Stack> FromAddresses(std::vector<uintptr_t> pcs);
  // A stack with no frames (as opposed to no stack at all).
  static std::shared_ptr<const Stack> Empty();

  const std::vector<uintptr_t>& Addresses() const { return pcs_; }
  std::vector<Frame> StackTrace() const;
  // Line feed + verbose frame for each frame, stopping before the frames below the entry point.
  std::string Verbose() const;
  // "[" frames in default form joined by " " "]".
  std::string Default() const;

 private:
  std::vector<uintptr_t> pcs_;
};

// A node of an error chain.
class Node {
 public:
  virtual ~Node() = default;
  // The plain text (what Error() returns).
  virtual std::string Text() const = 0;
  // Writes the error in the given form.
  virtual std::string Format(Form form) const = 0;
  // The next error of the standard unwrap chain (status errors unwrap; ours do not).
  virtual std::shared_ptr<const Node> Unwrap() const { return nullptr; }
};
using NodePtr = std::shared_ptr<const Node>;

// Base of every exception this model throws.
class Error : public std::exception {
 public:
  explicit Error(std::shared_ptr<Node> node);
  const char* what() const noexcept override;
  // The plain form.
  std::string Text() const;
  std::string Format(Form form) const;
  const std::shared_ptr<Node>& node() const { return node_; }

 protected:
  std::shared_ptr<Node> node_;
  mutable std::string what_;
};

class Fundamental;

// The error of the model: message, inner error, cause and captured call stack.
class ZandrelError : public Error {
 public:
  explicit ZandrelError(std::shared_ptr<Fundamental> node);

  // The cause, or nothing.
  NodePtr Cause() const;
  // Records `cause` as this error's cause and returns this same error. A cause that would make
  // the error its own cause (directly or through its chain) is not recorded.
  ZandrelError& CausedBy(const NodePtr& cause);
  ZandrelError& CausedBy(const std::exception& cause);
  ZandrelError& CausedBy(std::exception_ptr cause);
  // The captured stack, or nothing.
  std::shared_ptr<const Stack> GetStack() const;
  // The plain message of this level (may be empty), and the inner error.
  const std::string& Message() const;
  NodePtr Inner() const;

  const Fundamental& fundamental() const;
};

class StatusNode;

// Outcome of a failed HTTP request: wraps an error and adds status text, code and URL path.
class StatusError : public Error {
 public:
  explicit StatusError(std::shared_ptr<StatusNode> node);
  const std::string& Status() const;
  int StatusCode() const;
  const std::string& HttpUrl() const;
  NodePtr Unwrap() const;
};

namespace detail {
// New and Wrap for the templates below: they skip `skip` more frames, so that the captured stack
// starts at the templates' caller.
ZandrelError NewSkipping(std::string message, int skip);
ZandrelError WrapSkipping(const std::exception& err, std::vector<std::string> messages, int skip);
}  // namespace detail

// Constructors. Formats use fmt syntax ("instance '{}' already exist").
ZandrelError New(std::string message);
template <typename... Args>
[[gnu::noinline]] ZandrelError Newf(fmt::format_string<Args...> format, Args&&... args) {
  return detail::NewSkipping(fmt::format(format, std::forward<Args>(args)...), 1);
}

// Wrapping. A null node or exception_ptr gives nothing (std::nullopt). Wrapping an error of this
// model without a message returns that very error; with messages, a new error with no stack of
// its own; any other error is wrapped with a captured stack.
std::optional<ZandrelError> Wrap(const NodePtr& err, std::vector<std::string> messages = {});
std::optional<ZandrelError> Wrap(std::exception_ptr err, std::vector<std::string> messages = {});
// For use in a catch block: wraps the exception being handled (never nothing).
ZandrelError Wrap(const std::exception& err, std::vector<std::string> messages = {});
ZandrelError WrapCurrent(std::vector<std::string> messages = {});
// As Wrap with the formatted text as the one message; an empty text counts as no message.
template <typename... Args>
[[gnu::noinline]] ZandrelError Wrapf(const std::exception& err, fmt::format_string<Args...> format,
                                     Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::vector<std::string> messages;
  if (!text.empty()) messages.push_back(std::move(text));
  return detail::WrapSkipping(err, std::move(messages), 1);
}
// Wraps a value that is not an error: its inner error's text is `value`.
ZandrelError WrapValue(std::string value, std::vector<std::string> messages = {});

// Nothing for an empty list; else "[" + plain forms joined by " " + "]".
std::optional<ZandrelError> Combine(const std::vector<NodePtr>& errs);

// Status errors. When `err` (or an error of its unwrap chain) already is a status error it is
// returned unchanged. `err` must be present (std::invalid_argument otherwise).
StatusError WithStatus(const NodePtr& err, std::string status, int status_code, std::string url);
StatusError WithHttpStatus(const NodePtr& err, int status_code, std::string url);
// Standard reason phrase of an HTTP status code ("Not Found"), empty when there is none.
std::string HttpStatusText(int status_code);

// Turning thrown things into nodes.
NodePtr FromException(const std::exception& e);
NodePtr FromException(std::exception_ptr e);
// Call in a catch block.
NodePtr FromCurrentException();
// Rethrows a node as the exception it stands for (ours as ZandrelError/StatusError; a foreign
// node as the original exception when it was captured, else as a ZandrelError of its text).
[[noreturn]] void Throw(const NodePtr& node);

// The first status error on the unwrap chain of `e`, if any; errors of this model are looked
// through their inner errors as well, since callers check the status of wrapped server errors.
const StatusNode* FindStatus(const NodePtr& node);
std::optional<int> StatusCodeOf(const std::exception& e);

// Node types, for code that inspects chains.
class Fundamental : public Node {
 public:
  std::string msg;
  NodePtr err;
  NodePtr cause;
  std::shared_ptr<const Stack> stack;

  std::string Text() const override;
  std::string Format(Form form) const override;
};

class StatusNode : public Node {
 public:
  NodePtr inner;
  std::string status;
  int status_code = 0;
  std::string url;

  std::string Text() const override;
  std::string Format(Form form) const override;
  NodePtr Unwrap() const override { return inner; }
};

// An error that is not of this model (a library's exception, or a plain text).
class ForeignNode : public Node {
 public:
  std::string text;
  std::exception_ptr original;  // may be null

  std::string Text() const override { return text; }
  std::string Format(Form form) const override;
};

}  // namespace zandrel::errors
