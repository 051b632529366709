/*
 * Runs displays made of small test operations and checks the results, the tracker marks and the
 * exact text written to a string stream. Operations released on command fix the order of
 * completion, a fake clock stands in for the poll and redraw intervals, and the count of live
 * workers tells when a result has been handed over. The silent switch and the logging
 * configuration belong to the whole process, so tests that change them set them back. The last
 * tests call the cell and amount formatting directly, without a display.
 */
#include "progress/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logging/logging.hpp"
#include "progress/render.hpp"
#include "utils/background.hpp"

namespace zandrel::progress {
namespace {

using namespace std::chrono_literals;

// Waits in real time (bounded) until at most `n` tasks are alive: the workers of a display end
// once their work has been handed over.
bool AwaitLiveTasks(int n) {
  // The bound uses the steady clock, not the utils clock, so it still runs out while a fake clock
  // stands still.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (utils::LiveTasks() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits (bounded) until `n` waits have begun on the clock and every waiter is asleep again.
bool AwaitSleeps(utils::FakeClock& clock, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The 2 fits a display with one polling operation and its renderer. Both conditions are needed:
  // the first shows that a new wait has begun, the second that neither worker is still busy after
  // being woken.
  while (clock.Sleeps().size() < n || clock.Sleepers() < 2) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An operation whose Run blocks until the test releases it.
class GateOperation : public Operation {
 public:
  explicit GateOperation(std::string message = "") : tracker_(std::make_shared<Tracker>(message)) {}
  TrackerPtr GetTracker() override { return tracker_; }
  std::any Run() override {
    // A promise gives out its future once, so Run can be called only once per operation.
    auto outcome = gate_.get_future().get();
    // An empty string means success; other text becomes the message of the exception.
    if (!outcome.empty()) throw std::runtime_error(outcome);
    return std::string("released");
  }
  // May come before Run, since the promise keeps the value until it is read, but only once: a
  // second set_value throws.
  void Release(std::string error = "") { gate_.set_value(std::move(error)); }

 private:
  TrackerPtr tracker_;
  std::promise<std::string> gate_;
};

// An operation that runs a function.
class FunctionOperation : public Operation {
 public:
  FunctionOperation(std::function<std::any()> fn, TrackerPtr tracker)
      : fn_(std::move(fn)), tracker_(std::move(tracker)) {}
  TrackerPtr GetTracker() override { return tracker_; }
  std::any Run() override { return fn_(); }

 private:
  std::function<std::any()> fn_;
  TrackerPtr tracker_;
};

std::string StripAnsi(const std::string& text) {
  // Carriage returns go too, so "\r\x1b[2Kwork" becomes "work". The pattern is static to be
  // compiled only once.
  static const std::regex ansi("\x1b\\[[0-9;?]*[A-Za-z]|\r");
  return std::regex_replace(text, ansi, "");
}

// The lines of the last frame written to `out` (frames end where the next cursor-up begins).
std::vector<std::string> LastFrame(const std::string& out, std::size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(StripAnsi(out));
  for (std::string line; std::getline(in, line);) all.push_back(line);
  // With too few lines the iterator below would point before the beginning; returning what there
  // is lets the caller's size check report it.
  if (all.size() < lines) return all;
  return std::vector<std::string>(all.end() - static_cast<long>(lines), all.end());
}

// Gives each test a display that draws and, after the test body has destroyed its displays, checks
// that their workers have ended. The count rests at 1 when no worker is left, so a test waiting
// for one blocked worker uses 2.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSilent(false); }
  void TearDown() override {
    SetSilent(false);
    EXPECT_TRUE(AwaitLiveTasks(1)) << "a worker of the display is still alive";
  }
};

TEST_F(ProgressTest, ResultsComeBackInCompletionOrder) {
  auto first = std::make_shared<GateOperation>("first");
  auto second = std::make_shared<GateOperation>("second");
  Progress p;
  p.SetOutput(nullptr);
  p.Track(first).Track(second);
  p.RunAsync();
  second->Release();
  // The second's worker has handed its result over and ended.
  ASSERT_TRUE(AwaitLiveTasks(2));
  // Released only after the second's result is in; released together, the two workers could finish
  // in either order.
  first->Release("first failed");
  auto [results, ok] = p.Wait();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::any_cast<std::string>(results[0].value), "released");
  EXPECT_EQ(results[0].error, nullptr);
  ASSERT_NE(results[1].error, nullptr);
  EXPECT_EQ(results[1].error->Text(), "first failed");
  EXPECT_TRUE(second->GetTracker()->IsDone());
  EXPECT_TRUE(first->GetTracker()->IsErrored());
}

TEST_F(ProgressTest, ThrownValuesBecomeTheOperationsError) {
  struct Case {
    std::string name;
    std::function<std::any()> run;
    std::string text;
  };
  // One case for each way an exception can carry its text: through what(), as a plain C string,
  // not at all (the int gets a fixed text), and as an error node.
  std::vector<Case> cases = {
      {"standard exception", []() -> std::any { throw std::logic_error("index out of range"); },
       "index out of range"},
      {"text", []() -> std::any { throw "runtime panic"; }, "runtime panic"},
      {"other value", []() -> std::any { throw 42; }, "unknown exception"},
      {"error of the model", []() -> std::any { throw errors::New("task failed"); }, "task failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A total above 0 is needed to see the value jump to the total on failure.
    auto tracker = std::make_shared<Tracker>("work", 10);
    auto ok_tracker = std::make_shared<Tracker>("fine", 0);
    Progress p;
    p.SetOutput(nullptr);
    p.Track(std::make_shared<FunctionOperation>(c.run, tracker));
    p.Track(std::make_shared<FunctionOperation>([] { return std::any(7); }, ok_tracker));
    auto [results, ok] = p.Run();
    EXPECT_FALSE(ok);
    ASSERT_EQ(results.size(), 2u);
    // The two workers race, so the failure may sit in either slot. If slot 0 has no error, failed
    // is 1 and the good result is at 1 - failed = 0.
    int failed = results[0].error ? 0 : 1;
    ASSERT_NE(results[failed].error, nullptr);
    EXPECT_EQ(results[failed].error->Text(), c.text);
    EXPECT_FALSE(results[failed].value.has_value());
    EXPECT_EQ(std::any_cast<int>(results[1 - failed].value), 7);
    EXPECT_TRUE(tracker->IsErrored());
    EXPECT_FALSE(tracker->IsDone());
    // The bar fills up on failure too.
    EXPECT_EQ(tracker->Value(), 10);
    EXPECT_TRUE(ok_tracker->IsDone());
  }
}

TEST_F(ProgressTest, RunWithoutOperationsReturnsAtOnce) {
  std::ostringstream out;
  Progress p;
  p.SetOutput(&out);
  // With nothing tracked, Wait has zero results to take, and the flag is true because none failed.
  auto [results, ok] = p.Run();
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(ok);
}

TEST_F(ProgressTest, WaitReturnsAfterTheFrameShowingEveryTrackerFinished) {
  // Declared before the display, which draws through a pointer to it, so that the stream is
  // destroyed last.
  std::ostringstream out;
  auto upload = std::make_shared<Tracker>("Uploading disk", 2000, Units::kBytes);
  auto task = std::make_shared<Tracker>("Waiting for task", 0);
  Progress p;
  p.SetOutput(&out);
  p.Track(std::make_shared<FunctionOperation>(
      [upload] {
        // Stops at a quarter of the total: the 100.0% expected below can only come from the
        // display filling the tracker when the operation ends.
        upload->SetValue(500);
        return std::any();
      },
      upload));
  p.Track(std::make_shared<FunctionOperation>([] { return std::any(); }, task));
  auto [results, ok] = p.Run();
  EXPECT_TRUE(ok);
  // The message column is 60 wide, with one blank between columns. "Uploading disk" has 14
  // characters, leaving 46 blanks before the separator; "Waiting for task" has 16, so 44 blanks
  // and the separator make the 45 in the second pattern. The 8 blanks after its bar are a
  // separator, a percentage column as wide as "100.0%" (6), and another separator.
  auto frame = LastFrame(out.str(), 2);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(
      frame[0].rfind("Uploading disk" + std::string(46, ' ') + " [###############] 100.0%", 0), 0u)
      << frame[0];
  EXPECT_NE(frame[0].find("2.00KB/2.00KB"), std::string::npos) << frame[0];
  EXPECT_TRUE(frame[0].ends_with("done!")) << frame[0];
  // An indeterminate tracker in a display with numbers: blank percentage, no total.
  EXPECT_TRUE(
      std::regex_match(frame[1], std::regex("Waiting for task {45}\\[#{15}\\] {8}0 +0s +done!")))
      << frame[1];
  EXPECT_TRUE(frame[1].ends_with("done!")) << frame[1];
}

// Files and pipes get no frames: each tracker's final line, once, without cursor movements.
TEST_F(ProgressTest, OutputThatIsNoTerminalGetsEachFinalLineOnce) {
  std::ostringstream out;
  auto upload = std::make_shared<Tracker>("Uploading disk", 2000, Units::kBytes);
  auto task = std::make_shared<Tracker>("Waiting for task", 0);
  Progress p;
  p.SetOutput(&out, /*terminal=*/false);
  p.Track(std::make_shared<FunctionOperation>(
      [upload] {
        upload->SetValue(500);
        return std::any();
      },
      upload));
  p.Track(std::make_shared<FunctionOperation>([]() -> std::any { throw "no"; }, task));
  auto [results, ok] = p.Run();
  EXPECT_FALSE(ok);
  const std::string text = out.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  // Final lines come in the order the operations finish, which is not fixed here; sorting puts
  // "Uploading" before "Waiting".
  std::sort(lines.begin(), lines.end());
  // Unlike in a frame, the message is not padded to the column width: cells are trimmed and joined
  // with single blanks.
  EXPECT_EQ(lines[0].rfind("Uploading disk [###############] 100.0% 2.00KB/2.00KB", 0), 0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("done!")) << lines[0];
  EXPECT_EQ(lines[1].rfind("Waiting for task [", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("fail!")) << lines[1];
}

TEST_F(ProgressTest, IndeterminateTrackersWithoutMessageShowOnlyTheBar) {
  std::ostringstream out;
  Progress p;
  p.SetOutput(&out);
  p.Track(
      std::make_shared<FunctionOperation>([] { return std::any(); }, std::make_shared<Tracker>()));
  p.Track(std::make_shared<FunctionOperation>([]() -> std::any { throw "no"; },
                                              std::make_shared<Tracker>()));
  p.Run();
  auto frame = LastFrame(out.str(), 2);
  // Without any message or total, the layout has neither a message column nor number columns. Rows
  // follow the order of Track, whichever operation ends first.
  std::vector<std::string> want = {"[###############] done!", "[###############] fail!"};
  EXPECT_EQ(frame, want);
}

TEST_F(ProgressTest, SilentSwitchWritesNoFrame) {
  // Must come before the displays are made, because each takes the switch over at construction.
  SetSilent(true);
  ::testing::internal::CaptureStdout();
  {
    Progress p;
    auto op = NewGenericOperation("Waiting for entity", 5s);
    // Completed before it is tracked, so Run returns without sitting out the 5 s poll.
    op->Done(std::string("ready"));
    p.Track(op);
    auto [results, ok] = p.Run();
    EXPECT_TRUE(ok);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(results[0].value), "ready");
    // A writer given later does not bring the drawing back.
    std::ostringstream out;
    Progress q;
    q.SetOutput(&out);
    auto again = NewGenericOperation("again", 5s);
    q.Track(again).RunAsync();
    q.Render();
    q.Stop();
    // Lets the polling worker end; otherwise TearDown would still find it alive.
    again->Done(std::any());
    EXPECT_EQ(out.str(), "");
  }
  // Read after the block, so that output written while the displays are destroyed would be caught
  // as well.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ProgressTest, DrawsOnStandardOutputByDefault) {
  ::testing::internal::CaptureStdout();
  {
    Progress p;
    auto op = NewGenericOperation("Creating entity", 5s);
    op->Done(1);
    // No SetOutput here, so the frame goes to the captured standard output. Wait returns only
    // after the final frame is written, so the message must be there even for an operation that is
    // already complete.
    p.Track(op).Run();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(StripAnsi(out).find("Creating entity"), std::string::npos) << out;
}

TEST_F(ProgressTest, RedrawsOnTheClockAndStopEndsTheDrawing) {
  auto clock = std::make_shared<utils::FakeClock>(false);
  // Installed before the display starts, so that the waits of both workers land on this clock.
  utils::ScopedClock scoped(clock);
  std::ostringstream out;
  auto spinner = NewGenericOperation("Waiting for behavior", 5s);
  {
    Progress p;
    p.SetOutput(&out);
    p.Track(spinner);
    p.RunAsync();
    p.Render();
    // The spinner's poll and the renderer's 250 ms wait.
    ASSERT_TRUE(AwaitSleeps(*clock, 2));
    // One tracker makes one line per frame, so the number of newlines is the number of frames. The
    // lock is needed because the renderer writes to the same stream from its own thread.
    auto frames = [&] {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(logging::OutputMutex());
        text = out.str();
      }
      return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(frames(), 1);
    // Enough for the renderer's 250 ms wait but far short of the spinner's 5 s poll. The third
    // wait to begin is therefore the renderer's, which goes back to sleep after drawing its second
    // frame.
    clock->Advance(250ms);
    ASSERT_TRUE(AwaitSleeps(*clock, 3));
    // Each frame after the first moves back over the previous one.
    EXPECT_EQ(frames(), 2);
    EXPECT_NE(out.str().find("\x1b[1A"), std::string::npos);
    p.Stop();
    auto after_stop = out.str();
    // Four redraw intervals pass, so a renderer that was still alive would add frames and change
    // the text.
    clock->Advance(1s);
    // The display is stopped but the operation's worker still polls; completing the operation ends
    // it.
    spinner->Done(std::any());
    ASSERT_TRUE(AwaitLiveTasks(1));
    EXPECT_EQ(out.str(), after_stop);
    EXPECT_EQ(after_stop.find("done!"), std::string::npos);
  }
}

TEST_F(ProgressTest, LogRecordsNeverSplitAFrame) {
  std::ostringstream out;
  logging::Configuration config;
  // Log records and frames go to the same stream, as they would on a terminal.
  config.out = &out;
  config.err = &out;
  logging::Configure(config);
  std::vector<std::shared_ptr<GenericOperation>> ops;
  {
    Progress p;
    p.SetOutput(&out);
    for (int i = 0; i < 3; ++i) {
      ops.push_back(NewGenericOperation("op " + std::to_string(i), 5s));
      p.Track(ops.back());
    }
    p.RunAsync();
    p.Render();
    // The renderer draws on a thread of its own: log only once a frame is on screen, or the
    // lines could all come before the first frame and nothing would be erased.
    for (bool drawn = false; !drawn; std::this_thread::yield()) {
      std::lock_guard<std::mutex> lock(logging::OutputMutex());
      drawn = !out.str().empty();
    }
    std::thread logger([] {
      for (int i = 0; i < 300; ++i) logging::Infof("log line {}", i);
    });
    logger.join();
    // The operations end only after the logger has been joined, so the display is live during all
    // the logging and the last frame comes after the last log line.
    for (auto& op : ops) op->Done(std::any());
    p.Wait();
  }
  // Goes back to the default configuration before `out` is destroyed, since the logger was given a
  // pointer to it.
  logging::Configure(logging::Configuration{});
  // Every frame has three lines. A log line may only come between two frames, and it first
  // erases the frame on screen, so the next frame is drawn below it instead of over it.
  std::istringstream in(out.str());
  // Replays the stream as a terminal would show it. `visible` is the number of frame lines on
  // screen: 0 after a log line, 1 or 2 inside a frame, 3 for a whole one. For frame, log, log,
  // frame it goes 3, 0, 0, 3, and only the first log line has something to erase.
  int visible = 0, log_lines = 0, erased = 0, frames = 0;
  for (std::string line; std::getline(in, line);) {
    // Tested first, because a log line that erases a frame also starts with "\x1b[3A".
    if (line.find("log line") != std::string::npos) {
      ++log_lines;
      EXPECT_TRUE(visible == 0 || visible == 3) << "log line inside a frame: " << line;
      if (visible > 0) {
        EXPECT_TRUE(line.starts_with(fmt::format("\x1b[{}A\r\x1b[J", visible))) << line;
        ++erased;
      }
      visible = 0;
    } else if (line.starts_with("\x1b[3A")) {
      // Moving up three lines is right only over a complete frame. This line is already the first
      // of the new one, so the count restarts at 1.
      EXPECT_EQ(visible, 3);
      visible = 1;
      ++frames;
    } else {
      ASSERT_TRUE(line.starts_with("\r\x1b[2K")) << line;
      // A frame without a cursor move is either the first or drawn below a log line; its second
      // and third lines also get here, with `visible` above 0.
      if (visible == 0) ++frames;
      ++visible;
      EXPECT_LE(visible, 3);
    }
  }
  EXPECT_EQ(log_lines, 300);
  // Logging began only with a frame on screen, so at least the first record had to erase one.
  EXPECT_GE(erased, 1);
  EXPECT_EQ(visible, 3);
  EXPECT_GE(frames, 2);
}

TEST_F(ProgressTest, WorkersOfAnAbandonedDisplayEnd) {
  std::ostringstream out;
  auto op = NewGenericOperation("spinner", 5s);
  {
    Progress p;
    p.SetOutput(&out);
    p.Track(op);
    p.RunAsync();
    p.Render();
    // Completed but never waited for: the display goes out of scope with its result untaken.
    op->Done(std::any());
  }
  // Neither the operation's worker nor the renderer holds the exit wait up.
  EXPECT_TRUE(AwaitLiveTasks(1));
}

TEST_F(ProgressTest, TrackOnARunningDisplayStartsTheOperation) {
  Progress p;
  p.SetOutput(nullptr);
  auto first = NewGenericOperation("first", 5s);
  p.Track(first);
  p.RunAsync();
  auto late = std::make_shared<GateOperation>("late");
  // Added after RunAsync, which has already fixed the number of results Wait takes at 1.
  p.Track(late);
  late->Release();
  // The late operation runs although Wait counts only the first.
  ASSERT_TRUE(AwaitLiveTasks(2));
  // Sure only after the wait above: the mark is set by the worker, not by Release.
  EXPECT_TRUE(late->GetTracker()->IsDone());
  first->Done(std::string("one"));
  // Takes a single result, the earliest, so the value of `first` stays behind.
  auto [results, ok] = p.Wait();
  EXPECT_TRUE(ok);
  ASSERT_EQ(results.size(), 1u);
  // The late one finished first and holds the first slot.
  EXPECT_EQ(std::any_cast<std::string>(results[0].value), "released");
}

TEST(GenericOperationTest, CompletesFromOutside) {
  auto clock = std::make_shared<utils::FakeClock>(false);
  utils::ScopedClock scoped(clock);

  // Already done: Run returns at once without waiting on the clock.
  auto done = NewGenericOperation("done", 5s);
  done->Done(std::string("value"));
  EXPECT_FALSE(done->IsRunning());
  EXPECT_EQ(std::any_cast<std::string>(done->Run()), "value");
  EXPECT_EQ(clock->Sleepers(), 0);

  // Done while Run polls with a 5 s interval: Run ends without the clock moving.
  auto waiting = NewGenericOperation("waiting", 5s);
  EXPECT_TRUE(waiting->IsRunning());
  auto result = std::async(std::launch::async, [&] { return waiting->Run(); });
  // Run must already be asleep in its poll; otherwise Done could come first and the wake-up would
  // not be tested.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  waiting->Done(3);
  EXPECT_EQ(std::any_cast<int>(result.get()), 3);

  // Fail stores the error; a second completion changes nothing.
  auto failing = NewGenericOperation("failing", 5s);
  failing->Fail(errors::FromException(std::runtime_error("cancelled")));
  // The first completion wins, so Run must still throw "cancelled" instead of returning 1.
  failing->Done(1);
  try {
    failing->Run();
    ADD_FAILURE() << "Run returned";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
  EXPECT_TRUE(failing->GetTracker()->IsIndeterminate());
  EXPECT_EQ(failing->GetTracker()->Message(), "failing");
}

TEST(ReaderOperationTest, CountsTheBytesReadAndFillsUpWhenTheUploadEnds) {
  std::istringstream source(std::string(100, 'x'));
  std::string received;
  // The length given (250) differs from the 100 bytes in the source, so bytes counted and a
  // tracker filled up to its total can be told apart.
  auto op = NewReaderOperation("Uploading media", 250, source, [&](ByteReader& stream) {
    // Too small for all 100 bytes, so the count has to add up over several reads.
    char buffer[64];
    while (std::size_t n = stream.Read(buffer, sizeof buffer)) received.append(buffer, n);
  });
  auto tracker = op->GetTracker();
  EXPECT_EQ(tracker->Total(), 250);
  EXPECT_EQ(tracker->GetUnits(), Units::kBytes);
  // Directly: the count follows what the stream gave.
  op->Run();
  EXPECT_EQ(received, std::string(100, 'x'));
  // Run by itself leaves the value at the bytes read; filling up to the total is done by the
  // display's worker, as the second half shows.
  EXPECT_EQ(tracker->Value(), 100);

  // Through a display: the tracker is set to its full length when the upload returns.
  std::istringstream again(std::string(100, 'y'));
  auto shown = NewReaderOperation("Uploading media", 250, again, [](ByteReader& stream) {
    char buffer[30];
    while (stream.Read(buffer, sizeof buffer) > 0) {
    }
  });
  Progress p;
  p.SetOutput(nullptr);
  auto [results, ok] = p.Track(shown).Run();
  EXPECT_TRUE(ok);
  EXPECT_EQ(shown->GetTracker()->Value(), 250);
  EXPECT_TRUE(shown->GetTracker()->IsDone());
}

TEST(ReaderOperationTest, ReadFailuresReachTheUploadAndTheResult) {
  std::istringstream broken("data");
  // A bad stream must make Read throw; a return of 0 would look to the upload function like a
  // normal end.
  broken.setstate(std::ios::badbit);
  auto op = NewReaderOperation("Uploading", 4, broken, [](ByteReader& stream) {
    char buffer[4];
    stream.Read(buffer, sizeof buffer);
  });
  Progress p;
  p.SetOutput(nullptr);
  auto [results, ok] = p.Track(op).Run();
  EXPECT_FALSE(ok);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_NE(results[0].error, nullptr);
  EXPECT_EQ(results[0].error->Text(), "could not read the upload stream");
  EXPECT_TRUE(op->GetTracker()->IsErrored());
}

TEST(RenderTest, LineCells) {
  auto start = utils::FakeClock::DefaultStart();
  struct Case {
    std::string name;
    std::function<TrackerPtr()> make;
    FrameLayout layout;
    utils::Duration elapsed;
    uint64_t tick;
    std::vector<std::string> want;
  };
  // Starts every tracker at the same fixed time, so a case's `elapsed` alone decides its speed and
  // its times.
  auto make = [start](std::string message, int64_t total, Units units, int64_t value) {
    auto t = std::make_shared<Tracker>(std::move(message), total, units);
    t->Start(start);
    t->SetValue(value);
    return t;
  };
  std::string pad60 = std::string(60, ' ');
  // Running bytes: 50,000 in 2 s is 25.00KB/s, and the other 150,000 need 6 s. Running numbers: 1
  // in 90 s rounds to "0/s", but the time left uses the unrounded rate, 2 / (1/90) = 180 s. Tick
  // 13 is one step into the way back, which puts the indicator at position 11.
  std::vector<Case> cases = {
      {"running bytes",
       [&] { return make("Uploading", 200'000, Units::kBytes, 50'000); },
       {true, 60},
       2s,
       0,
       {"Uploading" + pad60.substr(9), "[###............]", "25.0%", "50.00KB/200.00KB",
        "25.00KB/s", "2s", "~6s", ""}},
      {"running numbers, long message cut",
       [&] { return make(std::string(70, 'm'), 3, Units::kNumber, 1); },
       {true, 60},
       90s,
       0,
       {std::string(59, 'm') + "~", "[#####..........]", "33.3%", "1/3", "0/s", "1m30s", "~3m0s",
        ""}},
      {"server task in percent",
       [&] { return make("Importing", 100, Units::kPercent, 40); },
       {true, 10},
       4s,
       0,
       {"Importing ", "[######.........]", "40.0%", "40%", "10%/s", "4s", "~6s", ""}},
      {"indeterminate moving",
       [&] { return make("", 0, Units::kNumber, 0); },
       {false, 0},
       1s,
       13,
       {"[...........<#>.]", ""}},
      {"indeterminate in a display with numbers",
       [&] { return make("Waiting", 0, Units::kNumber, 0); },
       {true, 10},
       3661s,
       0,
       {"Waiting   ", "[<#>............]", "     ", "0", "", "1h1m1s", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = c.make();
    EXPECT_EQ(LineCells(*tracker, c.layout, start + c.elapsed, c.tick), c.want);
  }
}

TEST(RenderTest, FinishedLinesKeepTheirTime) {
  auto clock = std::make_shared<utils::FakeClock>(true);
  utils::ScopedClock scoped(clock);
  auto tracker = std::make_shared<Tracker>("Copying", 10);
  tracker->Start(utils::Now());
  clock->Advance(4s);
  tracker->SetValue(10);
  tracker->MarkAsDone();
  tracker->MarkAsErrored();  // a finished tracker keeps its first mark
  // Drawn an hour after the end: the time must stay "4s", not "1h0m4s". The speed is 10 / 4 = 2.5,
  // rounded to "3/s".
  auto cells = LineCells(*tracker, {true, 0}, utils::Now() + 1h, 0);
  std::vector<std::string> want = {
      "[###############]", "100.0%", "10/10", "3/s", "4s", "", "done!"};
  EXPECT_EQ(cells, want);
}

TEST(RenderTest, Amounts) {
  // Units step by 1000, not 1024, and 999 is the last value written in plain bytes: 1,536,000 is
  // 1536 KB, then 1.536 MB, shown as "1.54MB".
  std::vector<std::pair<int64_t, std::string>> bytes = {
      {0, "0B"}, {999, "999B"}, {1000, "1.00KB"}, {1'536'000, "1.54MB"}, {5'000'000'000, "5.00GB"}};
  for (const auto& [v, want] : bytes) EXPECT_EQ(FormatAmount(v, Units::kBytes), want);
  EXPECT_EQ(FormatAmount(123456, Units::kNumber), "123456");
}

}  // namespace
}  // namespace zandrel::progress
