/*
 * Runs operations on background threads and draws their trackers from one render thread until all
 * have finished or the display is stopped. Workers, renderer and callers meet in a shared State: a
 * worker updates its tracker, queues its result and wakes the renderer, while Wait collects the
 * results and then asks for one last frame. The detached threads hold the State by shared_ptr, so
 * workers may outlive the Progress object. RunAsync has to come before Render, as in Run, because
 * the renderer ends after one frame when it finds no trackers.
 */
#include "progress/progress.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>

#include <unistd.h>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "progress/render.hpp"
#include "utils/background.hpp"

namespace zandrel::progress {

namespace {

// Read when a Progress is constructed and in SetOutput; switching it later leaves the output of
// existing displays as it is.
std::atomic<bool> g_silent{false};

// The longest pause between two frames; a finished operation, Wait or Stop wakes the renderer
// sooner.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

}  // namespace

// --- Tracker ----------------------------------------------------------------------------------

Tracker::Tracker(std::string message, int64_t total, Units units)
    : message_(std::move(message)), total_(total < 0 ? 0 : total), units_(units) {}

std::string Tracker::Message() const {
  std::lock_guard<std::mutex> lock(mu_);
  return message_;
}

void Tracker::UpdateMessage(std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  message_ = std::move(message);
}

int64_t Tracker::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

void Tracker::UpdateTotal(int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  // Zero stands for an unknown total, so a negative one, say -1, is stored as 0 and the tracker
  // becomes indeterminate.
  total_ = total < 0 ? 0 : total;
}

Units Tracker::GetUnits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return units_;
}

bool Tracker::IsIndeterminate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_ == 0;
}

int64_t Tracker::Value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void Tracker::SetValue(int64_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = value;
}

void Tracker::Increment(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ += delta;
}

void Tracker::MarkAsDone() {
  auto now = utils::Now();
  std::lock_guard<std::mutex> lock(mu_);
  // The first outcome wins: a later MarkAsDone or MarkAsErrored changes neither the flags nor the
  // finish time, so done_ and errored_ are never both set.
  if (done_ || errored_) return;
  done_ = true;
  finish_ = now;
}

void Tracker::MarkAsErrored() {
  auto now = utils::Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (done_ || errored_) return;
  errored_ = true;
  finish_ = now;
}

bool Tracker::IsDone() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool Tracker::IsErrored() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errored_;
}

bool Tracker::IsFinished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_ || errored_;
}

void Tracker::Start(utils::TimePoint at) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first start counts, so a tracker started earlier keeps its original time.
  if (started_) return;
  started_ = true;
  start_ = at;
}

utils::TimePoint Tracker::StartTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_;
}

utils::TimePoint Tracker::FinishTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finish_;
}

// Copies all fields under one lock, so they belong to the same moment; separate getter calls could
// mix a value from before an update with a total from after it.
TrackerState Tracker::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return TrackerState{message_, total_, units_, value_, done_, errored_, start_, finish_};
}

// --- Silent switch ----------------------------------------------------------------------------

void SetSilent(bool silent) { g_silent.store(silent); }
bool IsSilent() { return g_silent.load(); }

// --- Progress ---------------------------------------------------------------------------------

struct Progress::State {
  std::mutex mu;
  std::ostream* out = nullptr;
  bool terminal = true;
  std::vector<OperationPtr> operations;
  std::vector<TrackerPtr> trackers;  // filled when the run starts
  FrameLayout layout;

  // The result queue; `running` means it exists.
  bool running = false;
  std::deque<OperationResult> queue;
  std::condition_variable queue_cv;
  // The number of results Wait collects, fixed by RunAsync; operations tracked later do not raise
  // it.
  std::size_t expected = 0;

  // Renderer.
  bool rendering = false;
  bool render_done = false;
  bool stop = false;
  // Wait raises this number to ask for a fresh frame, and the renderer copies it to frame_drawn
  // once a frame begun after the request is out. With 1 requested and 0 drawn, Wait blocks until
  // frame_drawn reaches 1 or the renderer has ended.
  uint64_t frame_requested = 0;
  uint64_t frame_drawn = 0;
  std::condition_variable frame_cv;
  utils::Signal wake;
};

namespace {

// Runs on a worker thread and turns anything thrown into a result, so each started operation
// queues exactly one. The tracker is marked before the result is queued: once Wait has taken the
// result, the next frame is sure to show that tracker as finished.
void RunOperation(const std::shared_ptr<Progress::State>& state, const OperationPtr& operation,
                  const TrackerPtr& tracker) {
  OperationResult result;
  try {
    result.value = operation->Run();
  } catch (...) {
    result.error = errors::FromCurrentException();
  }
  // The bar fills up when the work ends, also on failure.
  tracker->SetValue(tracker->Total());
  if (result.error) {
    tracker->MarkAsErrored();
  } else {
    tracker->MarkAsDone();
  }
  {
    // Never blocks: results nobody takes stay here and go with the display.
    std::lock_guard<std::mutex> lock(state->mu);
    state->queue.push_back(std::move(result));
  }
  state->queue_cv.notify_all();
  state->wake.Notify();
}

void StartWorker(const std::shared_ptr<Progress::State>& state, OperationPtr operation,
                 TrackerPtr tracker) {
  utils::StartBackground([state, operation = std::move(operation), tracker = std::move(tracker)] {
    RunOperation(state, operation, tracker);
  }).detach();
}

// An operation without a tracker gets a new one on each call, so call this once per operation and
// give the same pointer to the tracker list and to the worker.
TrackerPtr TrackerOf(const OperationPtr& operation) {
  TrackerPtr tracker = operation->GetTracker();
  return tracker ? tracker : std::make_shared<Tracker>();
}

void RenderLoop(const std::shared_ptr<Progress::State>& state) {
  FrameWriter writer;
  FinalLineWriter final_lines;
  // The stream the last frame went to; guarded by the output lock, like the writer's position.
  std::ostream* drawn_to = nullptr;
  // Lets the logging code wipe the current frame. It uses drawn_to rather than the State's stream,
  // since SetOutput may have changed that one after the frame was written.
  int eraser = logging::SetConsoleDisplayEraser([&writer, &drawn_to] {
    std::string erase = writer.Erase();
    if (!erase.empty() && drawn_to) {
      *drawn_to << erase;
      drawn_to->flush();
    }
  });
  for (;;) {
    // Reset before the State is read: a wake-up that comes after the read then survives until the
    // wait below. Resetting later could erase it and delay the answer to Wait or Stop by up to a
    // full interval.
    state->wake.Reset();
    uint64_t serving;
    std::vector<TrackerPtr> trackers;
    FrameLayout layout;
    std::ostream* out;
    bool terminal;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->stop) break;
      // Taken together with the trackers and before they are drawn, so the frame answers requests
      // made up to here and none that arrive while it is being written.
      serving = state->frame_requested;
      trackers = state->trackers;
      layout = state->layout;
      out = state->out;
      terminal = state->terminal;
    }
    // Evaluated before drawing. A finished tracker never goes back, so when this is true the frame
    // below shows every tracker in its final state and can be the last.
    bool all_finished = std::all_of(trackers.begin(), trackers.end(),
                                    [](const TrackerPtr& t) { return t->IsFinished(); });
    {
      // The output lock keeps frames and log output apart. The State's mutex is not held here, so
      // a slow terminal does not stop workers from queuing results.
      std::lock_guard<std::mutex> lock(logging::OutputMutex());
      std::string frame = terminal ? writer.Next(trackers, layout, utils::Now())
                                   : final_lines.Next(trackers, layout, utils::Now());
      if (out) {
        *out << frame;
        out->flush();
      }
      drawn_to = out;
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->frame_drawn = serving;
    }
    state->frame_cv.notify_all();
    if (all_finished) break;  // automatic stop
    utils::GetClock().WaitFor(state->wake, kRedrawInterval);
  }
  // The eraser refers to locals of this function, so it is removed before they go, and before
  // render_done allows Stop to return and the caller to drop the stream.
  logging::ClearConsoleDisplayEraser(eraser);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->render_done = true;
  }
  state->frame_cv.notify_all();
}

}  // namespace

Progress::Progress() : state_(std::make_shared<State>()) {
  state_->out = IsSilent() ? nullptr : &std::cout;
  state_->terminal = ::isatty(STDOUT_FILENO) == 1;
}

Progress::~Progress() { Stop(); }

void Progress::SetOutput(std::ostream* out, bool terminal) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->out = IsSilent() ? nullptr : out;
  state_->terminal = terminal;
}

Progress& Progress::Track(OperationPtr operation) {
  if (!operation) return *this;
  TrackerPtr tracker;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->operations.push_back(operation);
    // Before the run the operation is only stored, and RunAsync starts it. During the run it is
    // started here. The flag is read under the same lock as the push, so each operation is started
    // once, by one side or the other.
    if (!state_->running) return *this;
    tracker = TrackerOf(operation);
    tracker->Start(utils::Now());
    state_->trackers.push_back(tracker);
  }
  StartWorker(state_, std::move(operation), std::move(tracker));
  return *this;
}

void Progress::RunAsync() {
  std::vector<OperationPtr> operations;
  std::vector<TrackerPtr> trackers;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->running) return;
    operations = state_->operations;
    // GetTracker is called with the State's mutex held, here and in Track, so an operation's
    // GetTracker must not call back into this Progress; the mutex is not recursive.
    for (const auto& op : operations) trackers.push_back(TrackerOf(op));
    bool any_total = std::any_of(trackers.begin(), trackers.end(),
                                 [](const TrackerPtr& t) { return !t->IsIndeterminate(); });
    bool any_message = std::any_of(trackers.begin(), trackers.end(),
                                   [](const TrackerPtr& t) { return !t->Message().empty(); });
    // The layout is settled once from the trackers known now: a single known total turns the
    // numbers on for all, and the message column is dropped when no tracker has a message.
    state_->layout.show_numbers = any_total;
    state_->layout.message_width = any_message ? kMessageWidth : 0;
    auto now = utils::Now();
    for (const auto& t : trackers) t->Start(now);
    state_->trackers = trackers;
    // The queue exists before the first worker starts: a worker can finish at once.
    state_->expected = operations.size();
    // Never set back to false, so a further RunAsync on this object does nothing.
    state_->running = true;
  }
  for (std::size_t i = 0; i < operations.size(); ++i)
    StartWorker(state_, operations[i], trackers[i]);
}

void Progress::Render() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Without an output nothing is drawn, yet the operations still run and Wait still collects
    // them. The rendering flag stays set, so an object has at most one render thread.
    if (state_->rendering || state_->out == nullptr || state_->stop) return;
    state_->rendering = true;
  }
  auto state = state_;
  utils::StartBackground([state] { RenderLoop(state); }).detach();
}

// Returns results in the order the operations ended, not the order they were tracked, and false if
// any of them failed. Results leave the queue as they are taken, so call this once per run. Before
// RunAsync it returns at once with no results and true.
std::pair<std::vector<OperationResult>, bool> Progress::Wait() {
  std::vector<OperationResult> results;
  bool ok = true;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->running) return {results, ok};
  std::size_t expected = state_->expected;
  while (results.size() < expected) {
    state_->queue_cv.wait(lock, [&] { return !state_->queue.empty(); });
    OperationResult r = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (r.error) ok = false;
    results.push_back(std::move(r));
  }
  if (state_->rendering) {
    // Every counted tracker has finished; a frame started after this request shows them so.
    uint64_t want = ++state_->frame_requested;
    lock.unlock();
    state_->wake.Notify();
    lock.lock();
    // The renderer may have ended by itself before the request, after a frame with everything
    // finished; render_done covers that case, in which frame_drawn would never reach the wanted
    // number.
    state_->frame_cv.wait(lock, [&] { return state_->render_done || state_->frame_drawn >= want; });
  }
  return {std::move(results), ok};
}

std::pair<std::vector<OperationResult>, bool> Progress::Run() {
  RunAsync();
  Render();
  return Wait();
}

// Ends the drawing but not the operations, whose workers run on. It returns at once when nothing
// was ever rendered, and may be repeated, since render_done stays set.
void Progress::Stop() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stop = true;
  if (!state_->rendering) return;
  lock.unlock();
  state_->wake.Notify();
  lock.lock();
  // No frame is written after Stop returns.
  state_->frame_cv.wait(lock, [&] { return state_->render_done; });
}

// --- GenericOperation -------------------------------------------------------------------------

GenericOperation::GenericOperation(std::string message, utils::Duration delay)
    : delay_(delay), tracker_(std::make_shared<Tracker>(std::move(message), 0, Units::kNumber)) {}

std::shared_ptr<GenericOperation> NewGenericOperation(std::string message, utils::Duration delay) {
  return std::make_shared<GenericOperation>(std::move(message), delay);
}

void GenericOperation::Done(std::any result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first Done or Fail counts; later calls are ignored and wake nobody.
    if (done_) return;
    result_ = std::move(result);
    done_ = true;
  }
  finished_.Notify();
}

void GenericOperation::Fail(errors::NodePtr error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    err_ = std::move(error);
    done_ = true;
  }
  finished_.Notify();
}

bool GenericOperation::IsRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !done_;
}

TrackerPtr GenericOperation::GetTracker() { return tracker_; }

// Blocks the worker until Done or Fail is called. The flag is checked before the first wait, so an
// operation already finished returns immediately, and again at least every delay_. The error
// thrown here becomes the result's error in RunOperation.
std::any GenericOperation::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) {
        if (err_) errors::Throw(err_);
        return result_;
      }
    }
    utils::GetClock().WaitFor(finished_, delay_);
  }
}

// --- ReaderOperation --------------------------------------------------------------------------

ReaderOperation::ReaderOperation(std::string message, int64_t length, std::istream& reader,
                                 UploadFunction read)
    : message_(message),
      length_(length),
      reader_(reader),
      tracker_(std::make_shared<Tracker>(std::move(message), length, Units::kBytes)),
      read_(std::move(read)) {}

// The stream is used by reference on a worker thread that Stop does not wait for, so it must live
// until the operation's result has arrived.
std::shared_ptr<ReaderOperation> NewReaderOperation(std::string message, int64_t length,
                                                    std::istream& reader,
                                                    ReaderOperation::UploadFunction read) {
  return std::make_shared<ReaderOperation>(std::move(message), length, reader, std::move(read));
}

TrackerPtr ReaderOperation::GetTracker() { return tracker_; }

std::any ReaderOperation::Run() {
  // The supplied function does the upload and pulls its data through Read, which moves the bar; it
  // reports failure by throwing.
  read_(*this);
  return {};
}

std::size_t ReaderOperation::Read(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  reader_.read(buffer, static_cast<std::streamsize>(size));
  // A short read at the end of the stream is no error: 10 bytes read with size 4 give 4, 4, 2 and
  // then 0, and the tracker stands at 10. Only a bad stream throws.
  auto count = reader_.gcount();
  if (reader_.bad()) throw errors::New("could not read the upload stream");
  tracker_->Increment(count);
  return static_cast<std::size_t>(count);
}

}  // namespace zandrel::progress
