/*
 * Builds, prints and converts error chains made of shared nodes. A thrown value enters through
 * FromException, the wrapping functions put a Fundamental node around it, and Throw turns a node
 * back into an exception. Printing recurses from node to node through Format, while a per-thread
 * list of active nodes stops a repeat. Since handles share their node, CausedBy changes the chain
 * in place and walks the new cause first to refuse loops. The mutex covers the cached what() text,
 * not the nodes.
 */
#include "errors/errors.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "json/text.hpp"

namespace zandrel::errors {

namespace {

// Gives null for a null node as well as for another kind, so callers use it as the test for "of
// this model". A StatusNode does not pass, which is why wrapping one captures a new stack.
const Fundamental* AsFundamental(const NodePtr& node) {
  return dynamic_cast<const Fundamental*>(node.get());
}

// Marks a node as being printed on this thread. Chains cannot loop (CausedBy refuses causes that
// would close a loop), but nodes are open structures; a node met again inside its own printing
// prints nothing, so printing always ends.
class PrintGuard {
 public:
  explicit PrintGuard(const Node* node) {
    // The search must come before the push. A node already listed leaves entered_ false, and the
    // destructor then leaves the outer guard's entry alone.
    entered_ = std::find(Active().begin(), Active().end(), node) == Active().end();
    if (entered_) Active().push_back(node);
  }
  // Guards are locals of nested Format and Text calls and die in reverse order, so the last entry
  // is this guard's own.
  ~PrintGuard() {
    if (entered_) Active().pop_back();
  }
  PrintGuard(const PrintGuard&) = delete;
  PrintGuard& operator=(const PrintGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  static std::vector<const Node*>& Active() {
    // One list per thread: with a shared one, a thread printing a node would make another thread's
    // print of the same node come out empty.
    thread_local std::vector<const Node*> active;
    return active;
  }
  bool entered_ = false;
};

// True when `target` is `from` or is reached from it through inner errors and causes.
bool Reaches(const NodePtr& from, const Node* target) {
  // Depth-first search with an explicit list instead of recursion, so a long chain does not use up
  // the call stack.
  std::vector<const Node*> pending{from.get()};
  std::unordered_set<const Node*> seen;
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    // Children are pushed without a null check and dropped here. The seen set also visits a node
    // once when it is both inner error and cause, and ends the walk on a loop made by hand.
    if (node == nullptr || !seen.insert(node).second) continue;
    if (node == target) return true;
    // A Fundamental needs its own branch because its Unwrap gives nothing, which would hide both
    // of its links.
    if (auto* f = dynamic_cast<const Fundamental*>(node)) {
      pending.push_back(f->err.get());
      pending.push_back(f->cause.get());
    } else if (auto* s = dynamic_cast<const StatusNode*>(node)) {
      pending.push_back(s->inner.get());
    } else if (NodePtr next = node->Unwrap()) {
      pending.push_back(next.get());
    }
  }
  return false;
}

// {"a", "b"} gives "a: b". Both {} and {""} give an empty text, which WrapNode takes as no
// message.
std::string Join(const std::vector<std::string>& messages) {
  std::string text;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += ": ";
    text += messages[i];
  }
  return text;
}

std::shared_ptr<ForeignNode> MakeForeign(std::string text, std::exception_ptr original = nullptr) {
  auto node = std::make_shared<ForeignNode>();
  node->text = std::move(text);
  node->original = std::move(original);
  return node;
}

// The cast is unchecked, so AsFundamental(node) must have been non-null. The handle shares
// ownership of the same node; nothing is copied.
ZandrelError Ours(const NodePtr& node) {
  return ZandrelError(std::static_pointer_cast<Fundamental>(std::const_pointer_cast<Node>(node)));
}

// The wrapping rules once the value is a node. `stack` is the caller's stack, captured by the
// public entry point (only when `value` is not of this model, which carries its own).
ZandrelError WrapNode(const NodePtr& value, std::string text, std::shared_ptr<const Stack> stack) {
  // Three outcomes: an error of this model with no text comes back as itself, one with text gets a
  // new node without a stack, and another kind gets a new node with the given stack even when the
  // text is empty.
  if (AsFundamental(value) != nullptr) {
    if (text.empty()) return Ours(value);
    stack = nullptr;
  }
  auto node = std::make_shared<Fundamental>();
  node->msg = std::move(text);
  node->err = value;
  node->stack = std::move(stack);
  return ZandrelError(std::move(node));
}

// The stack for wrapping `value`: none for errors of this model, else the stack above the entry
// point (into which this is always inlined, so that it calls Capture itself) and `skip` more.
[[gnu::always_inline]] inline std::shared_ptr<const Stack> StackFor(const NodePtr& value,
                                                                    int skip = 0) {
  // Skipping the capture here saves walking the stack for a result that WrapNode would drop.
  return AsFundamental(value) != nullptr ? nullptr : Stack::Capture(1 + skip);
}

// The stack is a parameter because capturing it here would put this helper's frame in the count,
// or not, depending on inlining.
ZandrelError MakeNew(std::string message, std::shared_ptr<const Stack> stack) {
  auto node = std::make_shared<Fundamental>();
  node->msg = std::move(message);
  node->stack = std::move(stack);
  return ZandrelError(std::move(node));
}

// One mutex serves all errors. As a member it would make Error non-copyable, and exceptions thrown
// by value need to be copied or moved.
std::mutex& WhatMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// --- Error ---

Error::Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

const char* Error::what() const noexcept {
  try {
    // The text is built before the lock is taken, so other callers wait only for the comparison
    // and the move, not for a whole chain to print.
    std::string text = Text();
    // The text can change through CausedBy; the cached copy is replaced only then, so a pointer
    // handed out earlier stays valid for as long as the error is unchanged.
    std::lock_guard<std::mutex> lock(WhatMutex());
    if (text != what_) what_ = std::move(text);
    return what_.c_str();
  } catch (...) {
    // what() is noexcept, so a failed allocation while printing would end the process if it
    // escaped. The literal has static storage and needs no memory.
    return "error";
  }
}

std::string Error::Text() const { return node_ ? node_->Text() : std::string(); }

std::string Error::Format(Form form) const { return node_ ? node_->Format(form) : std::string(); }

// --- ZandrelError ---

ZandrelError::ZandrelError(std::shared_ptr<Fundamental> node) : Error(std::move(node)) {}

// The constructor takes only a Fundamental, which makes the unchecked cast right. node_ must not
// be null here, unlike in Text and Format, which print nothing without a node.
const Fundamental& ZandrelError::fundamental() const {
  return static_cast<const Fundamental&>(*node_);
}

NodePtr ZandrelError::Cause() const { return fundamental().cause; }

ZandrelError& ZandrelError::CausedBy(const NodePtr& cause) {
  // Null leaves the earlier cause in place, so the exception_ptr overload can pass on
  // FromException's null result without a check.
  if (!cause) return *this;
  // A cause that contains this error would make it its own cause and its printing endless; the
  // earlier cause is kept instead.
  if (Reaches(cause, node_.get())) return *this;
  auto& self = static_cast<Fundamental&>(*node_);
  if (AsFundamental(cause) != nullptr) {
    self.cause = cause;
  } else {
    auto wrapper = std::make_shared<Fundamental>();
    wrapper->err = cause;
    // Empty rather than null: the verbose form adds a line feed after a stack that exists. A
    // foreign "io" thus prints as "io\n", ending its line as an error of this model does.
    wrapper->stack = Stack::Empty();
    self.cause = std::move(wrapper);
  }
  return *this;
}

// An exception of this model gives its own node here, so the cause is shared with its other
// holders and not flattened to text.
ZandrelError& ZandrelError::CausedBy(const std::exception& cause) {
  return CausedBy(FromException(cause));
}

ZandrelError& ZandrelError::CausedBy(std::exception_ptr cause) {
  return CausedBy(FromException(std::move(cause)));
}

std::shared_ptr<const Stack> ZandrelError::GetStack() const { return fundamental().stack; }

const std::string& ZandrelError::Message() const { return fundamental().msg; }

NodePtr ZandrelError::Inner() const { return fundamental().err; }

// --- StatusError ---

StatusError::StatusError(std::shared_ptr<StatusNode> node) : Error(std::move(node)) {}

// The reference points into the shared node, so it must not outlive the last handle to that node.
const std::string& StatusError::Status() const {
  return static_cast<const StatusNode&>(*node_).status;
}

int StatusError::StatusCode() const { return static_cast<const StatusNode&>(*node_).status_code; }

const std::string& StatusError::HttpUrl() const {
  return static_cast<const StatusNode&>(*node_).url;
}

NodePtr StatusError::Unwrap() const { return static_cast<const StatusNode&>(*node_).inner; }

// --- Print forms ---

std::string Fundamental::Text() const { return Format(Form::kPlain); }

std::string Fundamental::Format(Form form) const {
  PrintGuard guard(this);
  if (!guard.entered()) return {};
  // Joins message, inner error and cause in that order: "clean-up failed", "first" and "earlier"
  // give "clean-up failed: first: earlier". An empty message adds no separator, but a part that
  // prints nothing still leaves its ": ".
  auto plain = [this](Form inner) {
    // Inner errors and causes in their default form: a wrapped status error keeps its suffix.
    std::string out = msg;
    for (const NodePtr* part : {&err, &cause}) {
      if (!*part) continue;
      if (!out.empty()) out += ": ";
      out += (*part)->Format(inner);
    }
    return out;
  };
  switch (form) {
    case Form::kPlain:
    case Form::kDefault:
      return plain(Form::kDefault);
    case Form::kFailure:
      return plain(Form::kFailure);
    // No line feed is added after the inner error, because a verbose stack begins with one.
    // Message "outer", inner "inner\n" and an empty stack give "outer\ninner\n\n".
    case Form::kVerbose: {
      std::string out;
      if (!msg.empty()) out += msg + "\n";
      if (err) out += err->Format(Form::kVerbose);
      if (stack) out += stack->Verbose() + "\n";
      if (cause) out += "cause: " + cause->Format(Form::kVerbose) + "\n";
      return out;
    }
    // Message and cause are left out when there is an inner error: "boom" wrapped with "a: b" is
    // quoted as "boom" alone.
    case Form::kQuoted:
      // Without an inner error the error's own text is quoted.
      return json::QuoteText(err ? err->Text() : plain(Form::kDefault));
  }
  return {};
}

// Passes on the inner text without the status suffix, which only some forms of Format add.
std::string StatusNode::Text() const {
  PrintGuard guard(this);
  if (!guard.entered() || !inner) return {};
  return inner->Text();
}

std::string StatusNode::Format(Form form) const {
  PrintGuard guard(this);
  if (!guard.entered()) return {};
  std::string out;
  // Other errors have only their text, which the quoted form quotes.
  if (inner) out = inner->Format(form);
  if (form == Form::kFailure) {
    // The server answers failures with a JSON document; its message is what it says.
    nlohmann::json answer = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    // The string check matters because get would throw on a value such as 7. {"message":"no roles
    // today"} with code 400 ends as "no roles today: Bad Request(400)".
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string()) {
      out = answer["message"].get<std::string>();
    }
  }
  // The plain form promises the inner text alone, and in the quoted form a suffix would land
  // outside the closing quote.
  if (form == Form::kDefault || form == Form::kVerbose || form == Form::kFailure) {
    if (status.empty()) {
      out += fmt::format(": Status {}", status_code);
    } else {
      out += fmt::format(": {}({})", status, status_code);
    }
  }
  return out;
}

std::string ForeignNode::Format(Form form) const {
  return form == Form::kQuoted ? json::QuoteText(text) : text;
}

// --- Constructors ---

[[gnu::noinline]] ZandrelError New(std::string message) {
  return MakeNew(std::move(message), Stack::Capture(1));
}

// Newf passes 1, so Capture gets 2 and drops both this function and the template, leaving the
// template's caller as first frame.
[[gnu::noinline]] ZandrelError detail::NewSkipping(std::string message, int skip) {
  return MakeNew(std::move(message), Stack::Capture(1 + skip));
}

// The entry points below are kept out of line and call Capture themselves, so that the first
// frame is always their caller.

[[gnu::noinline]] std::optional<ZandrelError> Wrap(const NodePtr& err,
                                                   std::vector<std::string> messages) {
  if (!err) return std::nullopt;
  return WrapNode(err, Join(messages), StackFor(err));
}

[[gnu::noinline]] std::optional<ZandrelError> Wrap(std::exception_ptr err,
                                                   std::vector<std::string> messages) {
  NodePtr node = FromException(std::move(err));
  if (!node) return std::nullopt;
  return WrapNode(node, Join(messages), StackFor(node));
}

[[gnu::noinline]] ZandrelError Wrap(const std::exception& err, std::vector<std::string> messages) {
  NodePtr node = FromException(err);
  return WrapNode(node, Join(messages), StackFor(node));
}

[[gnu::noinline]] ZandrelError detail::WrapSkipping(const std::exception& err,
                                                    std::vector<std::string> messages, int skip) {
  NodePtr node = FromException(err);
  return WrapNode(node, Join(messages), StackFor(node, skip));
}

[[gnu::noinline]] ZandrelError WrapCurrent(std::vector<std::string> messages) {
  NodePtr node = FromCurrentException();
  // Outside a catch block there is no current exception. The stand-alone text keeps the promise
  // that a result is always returned.
  if (!node) node = MakeForeign("unknown exception");
  return WrapNode(node, Join(messages), StackFor(node));
}

[[gnu::noinline]] ZandrelError WrapValue(std::string value, std::vector<std::string> messages) {
  auto node = std::make_shared<Fundamental>();
  node->msg = Join(messages);
  node->err = MakeForeign(std::move(value));
  node->stack = Stack::Capture(1);
  return ZandrelError(std::move(node));
}

[[gnu::noinline]] std::optional<ZandrelError> Combine(const std::vector<NodePtr>& errs) {
  std::string text;
  bool any = false;
  for (const NodePtr& e : errs) {
    if (!e) continue;
    // The flag decides, not whether the text is empty: an error with an empty text still counts,
    // and a single one gives "[]".
    if (any) text += ' ';
    text += e->Text();
    any = true;
  }
  if (!any) return std::nullopt;
  auto node = std::make_shared<Fundamental>();
  // Only the texts are kept, not the nodes, so FindStatus cannot find the status of a combined
  // error.
  node->msg = "[" + text + "]";
  node->stack = Stack::Capture(1);
  return ZandrelError(std::move(node));
}

// --- Status errors ---

StatusError WithStatus(const NodePtr& err, std::string status, int status_code, std::string url) {
  if (!err) throw std::invalid_argument("errors::WithStatus needs an error");
  // Only status errors unwrap, so a status error on the unwrap chain means `err` is one.
  if (dynamic_cast<const StatusNode*>(err.get()) != nullptr) {
    // The new status, code and URL are dropped: a 404 error passed in with 500 stays a 404.
    return StatusError(std::static_pointer_cast<StatusNode>(std::const_pointer_cast<Node>(err)));
  }
  auto node = std::make_shared<StatusNode>();
  node->inner = err;
  node->status = std::move(status);
  node->status_code = status_code;
  node->url = std::move(url);
  return StatusError(std::move(node));
}

StatusError WithHttpStatus(const NodePtr& err, int status_code, std::string url) {
  return WithStatus(err, HttpStatusText(status_code), status_code, std::move(url));
}

// The empty default is a signal: StatusNode::Format then prints the number, as in "Status 599".
// Giving a code a phrase here therefore changes how its errors print.
std::string HttpStatusText(int status_code) {
  switch (status_code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// --- Exceptions and nodes ---

NodePtr FromException(const std::exception& e) {
  // Returning the shared node keeps identity, which lets Wrap without a message give back the very
  // same error.
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->node();
  auto node = MakeForeign(e.what());
  // When `e` is the exception being handled, keep it so that Throw can rethrow it as it was.
  if (std::exception_ptr current = std::current_exception()) {
    // Rethrowing is the way to reach the object behind an exception_ptr. A current exception that
    // is not a std::exception cannot be `e` and is swallowed.
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& handled) {
      // Addresses are compared because `e` may be converted while another exception is being
      // handled. Keeping that other one would make Throw raise the wrong error.
      if (&handled == &e) node->original = current;
    } catch (...) {
    }
  }
  return node;
}

NodePtr FromException(std::exception_ptr e) {
  if (!e) return nullptr;
  try {
    // The handler for Error must come before the one for std::exception, its base class, or our
    // own errors would be flattened to their text.
    std::rethrow_exception(e);
  } catch (const Error& ours) {
    return ours.node();
  } catch (const std::exception& other) {
    return MakeForeign(other.what(), e);
  } catch (const std::string& text) {
    return MakeForeign(text, e);
  } catch (const char* text) {
    // A null pointer can be thrown too, and building a std::string from it is undefined.
    return MakeForeign(text != nullptr ? text : "", e);
  } catch (...) {
    // The text says nothing of the value, but `e` still holds it, so Throw can raise a thrown 42
    // as an int again.
    return MakeForeign("unknown exception", e);
  }
}

NodePtr FromCurrentException() { return FromException(std::current_exception()); }

void Throw(const NodePtr& node) {
  if (!node) throw std::invalid_argument("errors::Throw needs an error");
  if (AsFundamental(node) != nullptr) throw Ours(node);
  if (dynamic_cast<const StatusNode*>(node.get()) != nullptr) {
    throw StatusError(std::static_pointer_cast<StatusNode>(std::const_pointer_cast<Node>(node)));
  }
  if (auto* foreign = dynamic_cast<const ForeignNode*>(node.get()); foreign && foreign->original) {
    std::rethrow_exception(foreign->original);
  }
  // Reached by foreign nodes without a captured exception and by other node types. With no message
  // and no stack of its own, the wrapper leaves the text unchanged.
  auto wrapper = std::make_shared<Fundamental>();
  wrapper->err = node;
  throw ZandrelError(std::move(wrapper));
}

// Follows one path, inner errors and Unwrap, and never a cause. The outermost status wins: a 502
// around a wrapped 404 gives the 502. The pointer is owned by the chain and valid only while that
// lives.
const StatusNode* FindStatus(const NodePtr& node) {
  std::unordered_set<const Node*> seen;
  const Node* current = node.get();
  while (current != nullptr && seen.insert(current).second) {
    if (auto* status = dynamic_cast<const StatusNode*>(current)) return status;
    if (auto* f = dynamic_cast<const Fundamental*>(current)) {
      current = f->err.get();
    } else {
      current = current->Unwrap().get();
    }
  }
  return nullptr;
}

std::optional<int> StatusCodeOf(const std::exception& e) {
  auto* ours = dynamic_cast<const Error*>(&e);
  if (ours == nullptr) return std::nullopt;
  const StatusNode* status = FindStatus(ours->node());
  if (status == nullptr) return std::nullopt;
  return status->status_code;
}

}  // namespace zandrel::errors
