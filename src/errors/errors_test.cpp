/*
 * Tests the error model from wrapping and printing to status errors, conversion of thrown values
 * and call stacks. Many tests run a table of cases through one loop, with SCOPED_TRACE naming the
 * case that failed. Bare builds errors without a stack where the verbose text must match exactly,
 * while New is used where a real stack is wanted. The stack tests compare function names, file and
 * line numbers, so they depend on the layout of this source and on the debug data of the build.
 */
#include "errors/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace zandrel::errors {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The path as the build records it in the debug data. Moving or renaming this file, or changing
// how paths are recorded, breaks the stack tests until this is adjusted.
constexpr const char* kThisFile = "zandrel/src/errors/errors_test.cpp";

// An error of this model without a stack, so that verbose forms are exact.
ZandrelError Bare(std::string msg) {
  // The stack stays null, so the verbose form is the message and one line feed: Bare("inner")
  // gives "inner\n".
  auto node = std::make_shared<Fundamental>();
  node->msg = std::move(msg);
  return ZandrelError(std::move(node));
}

// The exception is a temporary that is never thrown, so the node holds its text and no original
// exception.
NodePtr Foreign(std::string text) { return FromException(std::runtime_error(std::move(text))); }

// --- Wrap and print forms ---

struct WrapCase {
  std::string name;
  // Run inside the loop, so that a failure in a case is reported under its name.
  std::function<std::optional<ZandrelError>()> make;
  // When set, only the absence of a result is checked and the fields below are not used.
  bool nothing = false;
  // Expected for what(), the plain form and the default form alike, since an error of this model
  // prints the last two the same way.
  std::string plain;
  std::string quoted;
  // Whether the returned node itself has a stack. It is true for boom wrapped with an empty text,
  // because boom comes back, and false once a message puts a new node around it.
  bool own_stack = false;
};

TEST(ErrorsWrap, CasesAndPrintForms) {
  // Three cases capture this error by reference, so it must outlive the table.
  ZandrelError boom = New("boom");
  std::vector<WrapCase> cases = {
      {"nothing", [] { return Wrap(NodePtr()); }, true, "", "", false},
      {"nothing with messages",
       [] {
         return Wrap(NodePtr(), {"a", "b"});
       },
       true, "", "", false},
      {"no exception", [] { return Wrap(std::exception_ptr(), {"a"}); }, true, "", "", false},
      {"ours with messages",
       [&] {
         // Two messages join to "a: b" in front of "boom". The quoted form shows only the inner
         // "boom".
         return Wrap(boom.node(), {"a", "b"});
       },
       false, "a: b: boom", "\"boom\"", false},
      {"ours with an empty formatted message", [&] { return Wrapf(boom, "{}", std::string()); },
       false, "boom", "\"boom\"", true},
      {"ours with a formatted message", [&] { return Wrapf(boom, "step {}", 3); }, false,
       "step 3: boom", "\"boom\"", false},
      {"library error", [] { return Wrap(std::runtime_error("disk full")); }, false, "disk full",
       "\"disk full\"", true},
      {"library error with message",
       [] { return Wrap(std::runtime_error("disk full"), {"writing log"}); }, false,
       "writing log: disk full", "\"disk full\"", true},
      {"library error as exception_ptr",
       [] { return Wrap(std::make_exception_ptr(std::runtime_error("x")), {"y"}); }, false, "y: x",
       "\"x\"", true},
      {"text value", [] { return WrapValue("just text"); }, false, "just text", "\"just text\"",
       true},
      {"text value with message", [] { return WrapValue("v", {"m"}); }, false, "m: v", "\"v\"",
       true},
      {"percent sign unchanged", [] { return New("100% done %s %d"); }, false, "100% done %s %d",
       "\"100% done %s %d\"", true},
      {"quotes escaped", [] { return Wrap(std::runtime_error("say \"hi\"\n")); }, false,
       "say \"hi\"\n", "\"say \\\"hi\\\"\\n\"", true},
      {"formatted", [] { return Newf("instance '{}' already exist", "i1"); }, false,
       "instance 'i1' already exist", "\"instance 'i1' already exist\"", true},
      {"combine",
       [] {
         return Combine({New("x").node(), New("y").node()});
       },
       false, "[x y]", "\"[x y]\"", true},
      {"combine uses plain texts",
       [] {
         // The status error adds just "t": Combine joins plain texts, which leave off ": Not
         // Found(404)".
         return Combine({WithHttpStatus(New("t").node(), 404, "/a").node(), Foreign("f")});
       },
       false, "[t f]", "\"[t f]\"", true},
      {"combine of nothing", [] { return Combine({}); }, true, "", "", false},
      {"combine of absent errors",
       [] {
         // Absent entries are skipped, so a list holding nothing else counts as empty.
         return Combine({NodePtr(), NodePtr()});
       },
       true, "", "", false},
      {"ours around a status error",
       [] { return Wrap(WithHttpStatus(New("t").node(), 404, "/api").node(), {"m"}); }, false,
       "m: t: Not Found(404)", "\"t\"", true},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ZandrelError> e = c.make();
    if (c.nothing) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Text(), c.plain);
    EXPECT_STREQ(e->what(), c.plain.c_str());
    EXPECT_EQ(e->Format(Form::kPlain), c.plain);
    EXPECT_EQ(e->Format(Form::kDefault), c.plain);
    EXPECT_EQ(e->Format(Form::kQuoted), c.quoted);
    // In the last case the inner error is a status error. That is not a Fundamental, so wrapping
    // it captures a stack although the error inside it has one already.
    EXPECT_EQ(e->GetStack() != nullptr, c.own_stack);
    if (c.own_stack) {
      // An empty stack is also non-null, so the frames need a check of their own.
      EXPECT_FALSE(e->GetStack()->Addresses().empty());
    }
  }
}

TEST(ErrorsWrap, OursWithoutMessageIsTheSameError) {
  ZandrelError e = New("boom");
  // Four ways to give no message: the default, an empty list, one empty string, and an
  // exception_ptr whose thrown copy shares the node of `e`.
  for (const auto& w : {Wrap(e.node()), Wrap(e.node(), {}), Wrap(e.node(), {""}),
                        Wrap(std::make_exception_ptr(e))}) {
    ASSERT_TRUE(w.has_value());
    // Nodes are compared, not texts, because a new wrapper around `e` would print the same text.
    EXPECT_EQ(w->node(), e.node());
  }
  // Takes the std::exception overload, where the node has to be recovered by a dynamic cast.
  EXPECT_EQ(Wrap(static_cast<const std::exception&>(e)).node(), e.node());
  // Wrapf drops an empty formatted text before it becomes a message.
  EXPECT_EQ(Wrapf(e, "{}", "").node(), e.node());
}

TEST(ErrorsWrap, OursWithMessagesKeepsInnerAndHasNoStack) {
  ZandrelError e = New("boom");
  ZandrelError w = *Wrap(e.node(), {"a", "b"});
  EXPECT_EQ(w.Message(), "a: b");
  EXPECT_EQ(w.Inner(), e.node());
  EXPECT_EQ(w.GetStack(), nullptr);
  // The wrapper adds only its message line. The one stack shown is that of the inner error.
  EXPECT_EQ(w.Format(Form::kVerbose), "a: b\n" + e.Format(Form::kVerbose));
}

TEST(ErrorsWrap, TextValueBecomesInnerErrorText) {
  ZandrelError w = WrapValue("plain value", {"ctx"});
  ASSERT_NE(w.Inner(), nullptr);
  EXPECT_EQ(w.Inner()->Text(), "plain value");
  EXPECT_EQ(w.Message(), "ctx");
}

TEST(ErrorsWrap, WrapCurrentInCatchBlock) {
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    ZandrelError w = WrapCurrent({"reading"});
    EXPECT_EQ(w.Text(), "reading: index 7");
    EXPECT_NE(w.GetStack(), nullptr);
  }
  try {
    throw New("ours");
  } catch (...) {
    // Without a message the caught error comes back itself, so its text has no prefix.
    EXPECT_EQ(WrapCurrent().Text(), "ours");
  }
}

// --- Verbose layout ---

TEST(ErrorsVerbose, LayoutOfEachPart) {
  ZandrelError inner = Bare("inner");
  auto node = std::make_shared<Fundamental>();
  node->msg = "outer";
  node->err = inner.node();
  node->stack = Stack::Empty();
  ZandrelError outer(node);
  // The pieces are "outer\n", "inner\n", nothing for the empty stack, and the line feed that
  // follows a stack even when it has no frames.
  EXPECT_EQ(outer.Format(Form::kVerbose), "outer\ninner\n\n");

  ZandrelError foreign_inner = *Wrap(Foreign("lib failed"), {"m"});
  // A foreign inner error prints its text without a line feed, then the stack and a line feed.
  EXPECT_THAT(foreign_inner.Format(Form::kVerbose), StartsWith("m\nlib failed\n"));
  EXPECT_THAT(foreign_inner.Format(Form::kVerbose), EndsWith("\n"));

  ZandrelError no_msg = Bare("");
  // An empty message adds no line of its own, so an error with no parts prints nothing at all.
  EXPECT_EQ(no_msg.Format(Form::kVerbose), "");
  EXPECT_EQ(no_msg.Text(), "");
}

TEST(ErrorsVerbose, CausePlainAndVerbose) {
  ZandrelError m = Bare("m");
  ZandrelError c = Bare("c");
  ZandrelError& returned = m.CausedBy(c.node());
  // Addresses are compared, since returning a copy would also share the node and print the same.
  EXPECT_EQ(&returned, &m);
  EXPECT_EQ(m.Cause(), c.node());
  EXPECT_EQ(m.Text(), "m: c");
  EXPECT_STREQ(m.what(), "m: c");
  // One of the two closing line feeds ends the line of "c", the other is added by `m` after its
  // cause.
  EXPECT_EQ(m.Format(Form::kVerbose), "m\ncause: c\n\n");

  // A cause of another kind is wrapped in an error with an empty stack.
  ZandrelError n = Bare("n");
  n.CausedBy(std::runtime_error("io"));
  EXPECT_EQ(n.Text(), "n: io");
  // Same layout, but the first line feed has another source: "io" is foreign and has none, so the
  // wrapper's empty stack supplies it.
  EXPECT_EQ(n.Format(Form::kVerbose), "n\ncause: io\n\n");
  auto* wrapper = dynamic_cast<const Fundamental*>(n.Cause().get());
  ASSERT_NE(wrapper, nullptr);
  // Compares pointers, so Stack::Empty() has to return the same object on each call.
  EXPECT_EQ(wrapper->stack, Stack::Empty());
  EXPECT_TRUE(wrapper->stack->Addresses().empty());

  // A second call replaces the first cause; nothing leaves it unchanged.
  n.CausedBy(c.node());
  EXPECT_EQ(n.Text(), "n: c");
  n.CausedBy(NodePtr());
  // Both null forms must act alike, the pointer overload by way of a null node.
  n.CausedBy(std::exception_ptr());
  EXPECT_EQ(n.Text(), "n: c");

  // Copies share the error: a cause recorded through one shows through the other.
  ZandrelError copy = m;
  copy.CausedBy(Bare("d").node());
  EXPECT_EQ(m.Text(), "m: d");
}

TEST(ErrorsVerbose, WrapperWithInnerAndCauseWithStacks) {
  ZandrelError first = New("first");
  ZandrelError follow = *Wrap(first.node(), {"clean-up failed"});
  ZandrelError earlier = New("earlier");
  follow.CausedBy(earlier.node());
  // The inner error comes before the cause, whichever was created first.
  EXPECT_EQ(follow.Text(), "clean-up failed: first: earlier");
  // Two stacks appear, those of `first` and `earlier`. The wrapper has none, because it wraps an
  // error of this model.
  EXPECT_EQ(follow.Format(Form::kVerbose), "clean-up failed\n" + first.Format(Form::kVerbose) +
                                               "cause: " + earlier.Format(Form::kVerbose) + "\n");
  EXPECT_EQ(first.Format(Form::kVerbose), "first\n" + first.GetStack()->Verbose() + "\n");
}

// --- CausedBy never closes a loop ---

TEST(ErrorsCausedBy, RefusesCausesThatContainTheError) {
  struct Case {
    std::string name;
    // Builds a chain that leads back to the given error, each case by a different route.
    std::function<NodePtr(const ZandrelError& e)> cause;
  };
  std::vector<Case> cases = {
      {"itself", [](const ZandrelError& e) { return e.node(); }},
      {"a wrapper of it", [](const ZandrelError& e) { return Wrap(e.node(), {"w"})->node(); }},
      {"a status error around it",
       [](const ZandrelError& e) { return WithHttpStatus(e.node(), 500, "/x").node(); }},
      {"an error caused by it",
       [](const ZandrelError& e) {
         // Here the error is reached through a cause, not through an inner error.
         ZandrelError x = Bare("x");
         x.CausedBy(e.node());
         return x.node();
       }},
      {"a wrapper of an error caused by it",
       [](const ZandrelError& e) {
         // Mixes the three kinds of link: from the status error to its inner `y`, from there to
         // the inner `x`, and from `x` to its cause `e`. A search that skipped one kind would miss
         // the loop.
         ZandrelError x = Bare("x");
         x.CausedBy(e.node());
         ZandrelError y = *Wrap(x.node(), {"y"});
         return WithStatus(y.node(), "", 409, "/y").node();
       }},
      {"its cause's cause",
       [](const ZandrelError& e) {
         // The way back is two causes deep and then goes through the inner error of the "deep"
         // wrapper.
         ZandrelError x = Bare("x");
         x.CausedBy(Wrap(e.node(), {"deep"})->node());
         ZandrelError y = Bare("y");
         y.CausedBy(x.node());
         return y.node();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZandrelError e = Bare("e");
    // An earlier cause is recorded first, so the test can tell a refused cause from one that was
    // cleared.
    ZandrelError previous = Bare("previous");
    e.CausedBy(previous.node());
    NodePtr cause = c.cause(e);
    EXPECT_EQ(&e.CausedBy(cause), &e);
    EXPECT_EQ(e.Cause(), previous.node());
    // If the error had become its own cause, the print guard would have cut the text to "e: ".
    EXPECT_EQ(e.Text(), "e: previous");
    EXPECT_EQ(e.Format(Form::kVerbose), "e\ncause: previous\n\n");
  }
}

TEST(ErrorsCausedBy, SharedErrorsThatFormNoLoopAreAccepted) {
  ZandrelError c = Bare("c");
  ZandrelError w = *Wrap(c.node(), {"w"});
  w.CausedBy(c.node());  // the same error as inner error and cause
  // The print guard blocks a node only while it is being printed. `c` is finished as inner error
  // before it is printed as cause, so it appears twice.
  EXPECT_EQ(w.Text(), "w: c: c");
  ZandrelError e = Bare("e");
  e.CausedBy(w.node());
  ZandrelError f = Bare("f");
  f.CausedBy(e.node());
  e.CausedBy(c.node());  // c is reached from e, but e is not reached from c
  EXPECT_EQ(e.Text(), "e: c");
  // `f` holds the node of `e`, so the cause that `e` got afterwards shows here too.
  EXPECT_EQ(f.Text(), "f: e: c");
}

TEST(ErrorsCausedBy, PrintingEndsEvenOnALoopMadeByHand) {
  ZandrelError e = Bare("e");
  // Writes to the node directly, since CausedBy would refuse this cause.
  static_cast<Fundamental&>(*e.node()).cause = e.node();
  // The separator is added before the cause is asked for its text, and the repeated node then
  // prints nothing.
  EXPECT_EQ(e.Text(), "e: ");
  // "cause: " and its line feed are likewise printed around the empty text.
  EXPECT_EQ(e.Format(Form::kVerbose), "e\ncause: \n");
  static_cast<Fundamental&>(*e.node()).cause = nullptr;  // let the node be freed
}

// --- Status errors ---

TEST(ErrorsStatus, PrintForms) {
  struct Case {
    std::string name;
    NodePtr inner;
    std::string status;
    int code;
    std::string default_text;
  };
  std::vector<Case> cases = {
      {"ours with status", Bare("t").node(), "Not Found", 404, "t: Not Found(404)"},
      {"ours without status", Bare("t").node(), "", 404, "t: Status 404"},
      {"foreign inner", Foreign("t"), "Conflict", 409, "t: Conflict(409)"},
      {"percent in text", Bare("50% off").node(), "", 599, "50% off: Status 599"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusError s = WithStatus(c.inner, c.status, c.code, "/api/x");
    // The plain form has no suffix, so it must equal the inner text in each case.
    EXPECT_EQ(s.Text(), c.inner->Text());
    EXPECT_STREQ(s.what(), c.inner->Text().c_str());
    EXPECT_EQ(s.Format(Form::kPlain), c.inner->Text());
    EXPECT_EQ(s.Format(Form::kDefault), c.default_text);
    // The suffix is what default_text has beyond the inner text: from "t: Not Found(404)" one
    // character is cut, leaving ": Not Found(404)". With Bare("t") the verbose form is "t\n"
    // followed by that.
    EXPECT_EQ(s.Format(Form::kVerbose),
              c.inner->Format(Form::kVerbose) + c.default_text.substr(c.inner->Text().size()));
    // The suffix is missing from the quoted form as well.
    EXPECT_EQ(s.Format(Form::kQuoted), c.inner->Format(Form::kQuoted));
    EXPECT_EQ(s.Status(), c.status);
    EXPECT_EQ(s.StatusCode(), c.code);
    EXPECT_EQ(s.HttpUrl(), "/api/x");
    EXPECT_EQ(s.Unwrap(), c.inner);
  }
}

// What records keep of a failure: the message chain, a server's JSON answer by its message, and
// no call stack at any level.
TEST(ErrorsStatus, FailureTextOfTheChain) {
  auto answer = [](const std::string& body) {
    // New gives the inner error a real stack, so these cases would fail if the failure form
    // printed one.
    return WithHttpStatus(New(body).node(), 400, "/cloudapi/1.0.0/roles").node();
  };
  struct Case {
    std::string name;
    NodePtr err;
    std::string text;
  };
  std::vector<Case> cases = {
      {"server answer", answer(R"({"majorErrorCode":400,"message":"no roles today"})"),
       "no roles today: Bad Request(400)"},
      {"answer without message", answer(R"({"majorErrorCode":400})"),
       R"({"majorErrorCode":400}: Bad Request(400))"},
      {"answer that is no JSON", answer("bad gateway"), "bad gateway: Bad Request(400)"},
      {"message that is no text", answer(R"({"message":7})"), R"({"message":7}: Bad Request(400))"},
      {"wrapped, with a cause",
       Wrap(answer(R"({"message":"no roles today"})"), {"creating role"})
           ->CausedBy(New("first failure").node())
           .node(),
       "creating role: no roles today: Bad Request(400): first failure"},
      {"foreign", Foreign("broken pipe"), "broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the wrapped case the answer sits one level down. The form is handed on to each part, so
    // the JSON is replaced there, and the suffix lands before the cause.
    EXPECT_EQ(c.err->Format(Form::kFailure), c.text);
  }
}

TEST(ErrorsStatus, VerboseOfOursKeepsStackThenSuffix) {
  ZandrelError t = New("t");
  StatusError s = WithHttpStatus(t.node(), 404, "/a");
  // The verbose form of `t` ends in a line feed, so the suffix stands on a line of its own.
  EXPECT_EQ(s.Format(Form::kVerbose), t.Format(Form::kVerbose) + ": Not Found(404)");
}

TEST(ErrorsStatus, ExistingStatusErrorIsKept) {
  StatusError s = WithHttpStatus(Bare("t").node(), 404, "/a");
  StatusError again = WithHttpStatus(s.node(), 500, "/b");
  // The second call returns the first node, and 500 and "/b" are dropped.
  EXPECT_EQ(again.node(), s.node());
  EXPECT_EQ(again.StatusCode(), 404);
  // An error of this model does not unwrap, so a status error inside it is wrapped again.
  ZandrelError w = *Wrap(s.node(), {"m"});
  StatusError outer = WithHttpStatus(w.node(), 502, "/c");
  EXPECT_NE(outer.node(), w.node());
  // Both suffixes show, the inner one first, because the wrapper prints the status error in its
  // default form.
  EXPECT_EQ(outer.Format(Form::kDefault), "m: t: Not Found(404): Bad Gateway(502)");
  EXPECT_THROW(WithHttpStatus(NodePtr(), 404, "/a"), std::invalid_argument);
}

TEST(ErrorsStatus, ReasonPhrases) {
  EXPECT_EQ(HttpStatusText(404), "Not Found");
  EXPECT_EQ(HttpStatusText(200), "OK");
  EXPECT_EQ(HttpStatusText(412), "Precondition Failed");
  EXPECT_EQ(HttpStatusText(503), "Service Unavailable");
  // Codes without a phrase, 0 included, give an empty text and not an exception.
  EXPECT_EQ(HttpStatusText(599), "");
  EXPECT_EQ(HttpStatusText(0), "");
  EXPECT_EQ(WithHttpStatus(Bare("t").node(), 599, "/a").Format(Form::kDefault), "t: Status 599");
}

TEST(ErrorsStatus, FindStatusLooksThroughOurWrappers) {
  StatusError s = WithHttpStatus(Bare("t").node(), 412, "/e");
  ZandrelError w1 = *Wrap(s.node(), {"a"});
  ZandrelError w2 = *Wrap(w1.node(), {"b"});
  // Two wrappers are passed on the way, and the pointer is to the original status node, not to a
  // copy.
  EXPECT_EQ(FindStatus(w2.node()), s.node().get());
  EXPECT_EQ(StatusCodeOf(w2), 412);
  EXPECT_EQ(StatusCodeOf(s), 412);
  EXPECT_EQ(StatusCodeOf(Bare("x")), std::nullopt);
  // An exception from outside the model has no chain to search.
  EXPECT_EQ(StatusCodeOf(std::runtime_error("x")), std::nullopt);
  EXPECT_EQ(FindStatus(NodePtr()), nullptr);
  // A status error reached only as a cause is not the error's status.
  ZandrelError c = Bare("c");
  c.CausedBy(s.node());
  // The search follows inner errors only, although the printed text would show the cause's status.
  EXPECT_EQ(StatusCodeOf(c), std::nullopt);
}

// --- Exceptions and nodes ---

TEST(ErrorsExceptions, FromExceptionAndThrowRoundTrip) {
  // A library exception caught and carried as a node is rethrown as itself.
  NodePtr node;
  try {
    throw std::out_of_range("range");
  } catch (const std::exception& e) {
    // Must be called inside the handler: only while `e` is being handled can the node keep the
    // original exception.
    node = FromException(e);
  }
  EXPECT_EQ(node->Text(), "range");
  // The type can come back only from that kept exception, since the text alone does not tell it.
  EXPECT_THROW(Throw(node), std::out_of_range);

  // Outside a catch block the type cannot be kept: it comes back as our error with its text.
  NodePtr detached = FromException(std::logic_error("detached"));
  try {
    Throw(detached);
    FAIL();
  } catch (const ZandrelError& e) {
    EXPECT_EQ(e.Text(), "detached");
  }

  ZandrelError ours = New("ours");
  try {
    Throw(ours.node());
    FAIL();
  } catch (const ZandrelError& e) {
    // The thrown handle refers to the same node, so causes recorded earlier would come along.
    EXPECT_EQ(e.node(), ours.node());
  }
  StatusError status = WithHttpStatus(ours.node(), 401, "/s");
  try {
    Throw(status.node());
    FAIL();
  } catch (const StatusError& e) {
    EXPECT_EQ(e.StatusCode(), 401);
  }
  EXPECT_THROW(Throw(NodePtr()), std::invalid_argument);
}

TEST(ErrorsExceptions, FromExceptionPtrOfAnyThrownValue) {
  EXPECT_EQ(FromException(std::exception_ptr()), nullptr);
  EXPECT_EQ(FromException(std::make_exception_ptr(std::string("text thrown")))->Text(),
            "text thrown");
  // A string literal passed by value becomes a const char*, which has its own handler in
  // FromException.
  EXPECT_EQ(FromException(std::make_exception_ptr("chars thrown"))->Text(), "chars thrown");
  NodePtr odd = FromException(std::make_exception_ptr(42));
  EXPECT_EQ(odd->Text(), "unknown exception");
  // The node's text is only a placeholder, yet the thrown int is kept and raised again.
  EXPECT_THROW(Throw(odd), int);
  ZandrelError ours = New("x");
  EXPECT_EQ(FromException(std::make_exception_ptr(ours)), ours.node());
  // No exception is being handled in the test body, so there is nothing to convert.
  EXPECT_EQ(FromCurrentException(), nullptr);
}

// --- Call stacks ---

// A chain of calls whose frames the captured stack must show. Each call stays on one line so the
// recorded lines are known; the empty asm keeps calls out of tail position.
// clang-format off
#define KEEP_FRAME() asm volatile("" ::: "memory")
// Each of these constants holds the number of the line after it, so it must stay directly above
// its function.
constexpr int kLevel3Line = __LINE__ + 1;
[[gnu::noinline]] ZandrelError CaptureLevel3() { ZandrelError e = New("deep"); KEEP_FRAME(); return e; }
constexpr int kLevel2Line = __LINE__ + 1;
[[gnu::noinline]] ZandrelError CaptureLevel2() { ZandrelError e = CaptureLevel3(); KEEP_FRAME(); return e; }
constexpr int kLevel1Line = __LINE__ + 1;
[[gnu::noinline]] ZandrelError CaptureLevel1() { ZandrelError e = CaptureLevel2(); KEEP_FRAME(); return e; }
constexpr int kEntryLine = __LINE__ + 1;
[[gnu::noinline]] ZandrelError EntryLike() { ZandrelError e = CaptureLevel1(); KEEP_FRAME(); return e; }
// clang-format on

TEST(ErrorsStack, FramesOfTheCallChainWithFilesAndLines) {
  ZandrelError e = EntryLike();
  std::vector<Frame> frames = e.GetStack()->StackTrace();
  // Four functions of the chain and the test body are needed, since frames[0] to frames[4] are
  // read below.
  ASSERT_GE(frames.size(), 5u);
  struct Expected {
    const char* function;
    int line;
  };
  std::vector<Expected> expected = {{"CaptureLevel3", kLevel3Line},
                                    {"CaptureLevel2", kLevel2Line},
                                    {"CaptureLevel1", kLevel1Line},
                                    {"EntryLike", kEntryLine}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].function);
    // Resolved names are expected with their namespaces but without a parameter list.
    EXPECT_EQ(frames[i].function,
              std::string("zandrel::errors::(anonymous namespace)::") + expected[i].function);
    EXPECT_EQ(frames[i].file, kThisFile);
    EXPECT_EQ(frames[i].line, expected[i].line);
    EXPECT_EQ(frames[i].Verbose(),
              frames[i].function + "\n\t" + kThisFile + ":" + std::to_string(expected[i].line));
    EXPECT_EQ(frames[i].Default(), "errors_test.cpp:" + std::to_string(expected[i].line));
  }
  EXPECT_THAT(frames[4].function, HasSubstr("FramesOfTheCallChainWithFilesAndLines"));

  // The verbose stack begins with those frames and ends at the entry point (here the test
  // runner's main); the C run-time frames below it are not printed.
  std::string verbose = e.GetStack()->Verbose();
  std::string head;
  for (size_t i = 0; i < 5; ++i) head += "\n" + frames[i].Verbose();
  EXPECT_THAT(verbose, StartsWith(head));
  size_t main_at = verbose.rfind("\nmain\n\t");
  ASSERT_NE(main_at, std::string::npos) << verbose;
  // "\nmain\n\t" is 7 characters long, so the search starts at the file of main. No further line
  // feed means that main is the last frame printed.
  EXPECT_EQ(verbose.find('\n', main_at + 7), std::string::npos) << verbose;
  size_t shown = 0;
  // Each printed frame has one "\n\t", between its function and its file, so counting these counts
  // the frames.
  for (size_t at = verbose.find("\n\t"); at != std::string::npos;
       at = verbose.find("\n\t", at + 2)) {
    ++shown;
  }
  // The resolved list still holds the frames below main; only the printed form leaves them out.
  EXPECT_LT(shown, frames.size());
  EXPECT_EQ(frames[shown - 1].function, "main");
  EXPECT_EQ(e.Format(Form::kVerbose), "deep\n" + verbose + "\n");
}

TEST(ErrorsStack, FirstFrameIsTheCallerOfEachConstructor) {
  struct Case {
    std::string name;
    // Filled by __LINE__, so each entry and the call it tests have to stay on one line.
    int line;
    std::shared_ptr<const Stack> stack;
  };
  std::vector<Case> cases;
  cases.push_back({"New", __LINE__, New("x").GetStack()});
  cases.push_back({"Newf", __LINE__, Newf("{}", 1).GetStack()});
  cases.push_back({"Wrap exception", __LINE__, Wrap(std::runtime_error("x")).GetStack()});
  cases.push_back({"Wrapf", __LINE__, Wrapf(std::runtime_error("x"), "m{}", 1).GetStack()});
  cases.push_back({"Wrap node", __LINE__, Wrap(Foreign("x"))->GetStack()});
  cases.push_back({"Wrap ptr", __LINE__, Wrap(std::make_exception_ptr(1))->GetStack()});
  cases.push_back({"WrapValue", __LINE__, WrapValue("v").GetStack()});
  cases.push_back({"Combine", __LINE__, Combine({Foreign("x")})->GetStack()});
  try {
    throw std::runtime_error("x");
  } catch (...) {
    // WrapCurrent reads the exception being handled, so this entry has to be made inside the
    // handler.
    cases.push_back({"WrapCurrent", __LINE__, WrapCurrent().GetStack()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.stack, nullptr);
    std::vector<Frame> frames = c.stack->StackTrace();
    ASSERT_FALSE(frames.empty());
    // The test's name is only a part of the function name, because the TEST macro builds a class
    // from it.
    EXPECT_THAT(frames[0].function, HasSubstr("FirstFrameIsTheCallerOfEachConstructor"));
    // A wrong skip count would show here as a line in another file or as a caller further out.
    EXPECT_EQ(frames[0].Default(), "errors_test.cpp:" + std::to_string(c.line));
    EXPECT_LE(c.stack->Addresses().size(), static_cast<size_t>(Stack::kMaxFrames));
  }
}

[[gnu::noinline]] std::shared_ptr<const Stack> Recurse(int depth) {
  if (depth == 0) return New("bottom").GetStack();
  auto stack = Recurse(depth - 1);
  KEEP_FRAME();
  return stack;
}

TEST(ErrorsStack, DeepStacksAreCutAt32Frames) {
  // Depth 50 down to 0 makes 51 calls of Recurse, more than the limit of 32.
  auto stack = Recurse(50);
  EXPECT_EQ(stack->Addresses().size(), static_cast<size_t>(Stack::kMaxFrames));
  std::string verbose = stack->Verbose();
  // Frames are kept from the innermost outwards, so the cut removes main, and the printed form has
  // no entry point to stop at.
  EXPECT_THAT(verbose, Not(HasSubstr("\nmain\n")));
  EXPECT_THAT(verbose, HasSubstr("zandrel::errors::(anonymous namespace)::Recurse\n"));
}

TEST(ErrorsStack, ThreadStackEndsAtTheFunctionItWasStartedWith) {
  std::shared_ptr<const Stack> stack;
  std::thread worker([&] { stack = New("in thread").GetStack(); });
  // The join comes before `stack` is read, since the worker writes to it.
  worker.join();
  std::vector<Frame> frames = stack->StackTrace();
  ASSERT_FALSE(frames.empty());
  // Equal texts show that the verbose form had nothing left to cut: the thread's start frames are
  // already missing from the resolved list.
  EXPECT_EQ(stack->Verbose(), FramesVerbose(frames));
  // The outermost frame is the lambda, whose name contains that of the test around it.
  EXPECT_THAT(frames.back().function, HasSubstr("ThreadStackEndsAtTheFunctionItWasStartedWith"));
  for (const char* machinery : {"std::thread::", "start_thread", "clone", "std::__invoke"}) {
    EXPECT_THAT(stack->Verbose(), Not(HasSubstr(machinery)));
  }
  EXPECT_THAT(stack->Verbose(), Not(HasSubstr("\nmain\n")));
}

TEST(ErrorsStack, UnknownAddressesAndEmptyStacks) {
  // Small made-up addresses that are expected to match no function, so each field falls back to
  // its default.
  auto stack = Stack::FromAddresses({0x10, 0x20});
  std::vector<Frame> frames = stack->StackTrace();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].function, "unknown");
  EXPECT_EQ(frames[0].file, "unknown");
  EXPECT_EQ(frames[0].line, 0);
  EXPECT_EQ(frames[0].MarshalText(), "unknown");
  // Each frame starts with a line feed, so the text begins with one and does not end with one.
  EXPECT_EQ(stack->Verbose(), "\nunknown\n\tunknown:0\nunknown\n\tunknown:0");
  EXPECT_EQ(stack->Default(), "[unknown:0 unknown:0]");

  EXPECT_EQ(Stack::Empty()->Verbose(), "");
  EXPECT_EQ(Stack::Empty()->Default(), "[]");
  EXPECT_TRUE(Stack::Empty()->StackTrace().empty());
}

TEST(ErrorsStack, ResolutionFromManyThreads) {
  // The four frames of the call chain, resolved concurrently, match those resolved here.
  auto chain = [](const ZandrelError& e) {
    std::vector<Frame> frames = e.GetStack()->StackTrace();
    // Only the call chain is the same everywhere. The frames below it differ between this thread
    // and the workers.
    frames.resize(std::min<size_t>(frames.size(), 4));
    return FramesVerbose(frames);
  };
  std::string expected = chain(EntryLike());
  EXPECT_THAT(expected, HasSubstr("EntryLike\n"));
  // Given its full size up front, so each thread writes to its own element and the vector never
  // moves its storage.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) seen[i] = chain(EntryLike());
    });
  }
  // All workers must be done before their results are read.
  for (auto& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, expected);
}

// --- Frame forms ---

TEST(ErrorsFrame, Forms) {
  Frame f{0x1234, "zandrel::osn::Client::Do()", "zandrel/src/osn/client.cpp", 42};
  Frame go_like{0x1, "zandrel/pkg/osn.(*Client).Do", "/src/zandrel/pkg/osn/client.go", 7};
  Frame no_path{0x2, "f", "", 3};
  Frame unknown{0x3, "unknown", "unknown", 0};

  EXPECT_EQ(f.Verbose(), "zandrel::osn::Client::Do()\n\tzandrel/src/osn/client.cpp:42");
  EXPECT_EQ(f.FileBase(), "client.cpp");
  // An empty file has the base name ".", while the verbose form prints the empty path as it is.
  EXPECT_EQ(no_path.FileBase(), ".");
  EXPECT_EQ(f.VerboseFile(), "zandrel::osn::Client::Do()\n\tzandrel/src/osn/client.cpp");
  EXPECT_EQ(f.LineNumber(), "42");
  // With neither "/" nor "." in the name, nothing is cut.
  EXPECT_EQ(f.ShortName(), "zandrel::osn::Client::Do()");
  // After the last "/" comes "osn.(*Client).Do", and after its first "." comes "(*Client).Do".
  EXPECT_EQ(go_like.ShortName(), "(*Client).Do");
  EXPECT_EQ(f.Default(), "client.cpp:42");
  EXPECT_EQ(no_path.Default(), ".:3");
  EXPECT_EQ(f.MarshalText(), "zandrel::osn::Client::Do() zandrel/src/osn/client.cpp:42");
  // An unknown function prints as the one word, without file and line.
  EXPECT_EQ(unknown.MarshalText(), "unknown");
  EXPECT_EQ(unknown.Verbose(), "unknown\n\tunknown:0");

  std::vector<Frame> list = {f, no_path};
  EXPECT_EQ(FramesDefault(list), "[client.cpp:42 .:3]");
  // The file form of a list uses base names, not full paths.
  EXPECT_EQ(FramesFile(list), "[client.cpp .]");
  EXPECT_EQ(FramesVerbose(list),
            "\nzandrel::osn::Client::Do()\n\tzandrel/src/osn/client.cpp:42\nf\n\t:3");
  EXPECT_EQ(FramesDefault({}), "[]");
  EXPECT_EQ(FramesFile({}), "[]");
  // Without frames the verbose form has no brackets to print, so it is empty, unlike the other
  // two.
  EXPECT_EQ(FramesVerbose({}), "");
}

}  // namespace
}  // namespace zandrel::errors
