// The progress display: every long wait of the tool shows one tracker line per unit of work
// while the work runs in a background worker.
//
// Usual use:
//   progress::Progress p;
//   p.Track(op1).Track(op2);
//   auto [results, ok] = p.Run();
//
// Results come back in completion order. An operation's failure (any exception its Run throws)
// becomes that operation's error and marks its tracker errored; it never leaves the worker.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "utils/clock.hpp"

namespace zandrel::progress {

// How a tracker's value is written: a plain number, bytes ("2.10MB"), or a percentage ("42%", for
// work whose total is 100).
enum class Units { kNumber, kBytes, kPercent };

// A consistent copy of a tracker's fields.
struct TrackerState {
  std::string message;
  int64_t total = 0;
  Units units = Units::kNumber;
  int64_t value = 0;
  bool done = false;
  bool errored = false;
  utils::TimePoint start{};
  utils::TimePoint finish{};
};

// One line of the display. Shared between the operation that updates it and the renderer, so
// every access takes the tracker's own lock.
class Tracker {
 public:
  // total 0 means indeterminate: a moving indicator and no percentage.
  explicit Tracker(std::string message = "", int64_t total = 0, Units units = Units::kNumber);

  std::string Message() const;
  void UpdateMessage(std::string message);
  int64_t Total() const;
  void UpdateTotal(int64_t total);
  Units GetUnits() const;
  bool IsIndeterminate() const;

  int64_t Value() const;
  void SetValue(int64_t value);
  void Increment(int64_t delta);

  void MarkAsDone();
  void MarkAsErrored();
  bool IsDone() const;
  bool IsErrored() const;
  // Done or errored.
  bool IsFinished() const;

  // When the display started showing the tracker (on the utils clock), and when it finished.
  void Start(utils::TimePoint at);
  utils::TimePoint StartTime() const;
  utils::TimePoint FinishTime() const;

  TrackerState Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string message_;
  int64_t total_;
  Units units_;
  int64_t value_ = 0;
  bool done_ = false;
  bool errored_ = false;
  bool started_ = false;
  utils::TimePoint start_{};
  utils::TimePoint finish_{};
};
using TrackerPtr = std::shared_ptr<Tracker>;

// A unit of work shown by the display.
class Operation {
 public:
  virtual ~Operation() = default;
  // The operation's tracker (the same one every time).
  virtual TrackerPtr GetTracker() = 0;
  // Does the work and returns its result; failures throw.
  virtual std::any Run() = 0;
};
using OperationPtr = std::shared_ptr<Operation>;

struct OperationResult {
  std::any value;
  errors::NodePtr error;  // null on success
};

// Process-wide switch: when set, every display made afterwards draws nothing.
void SetSilent(bool silent);
bool IsSilent();

class Progress {
 public:
  // Draws on standard output, or nowhere when the silent switch is set.
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Draws on `out` instead; null draws nothing. Call before the run starts. On a terminal
  // frames are redrawn in place; elsewhere (files, pipes) each tracker's final line is written
  // once, when it has finished, without cursor movements.
  void SetOutput(std::ostream* out, bool terminal = true);

  // Appends the operation; on a running display its tracker is shown and the operation started
  // at once. Safe from any thread.
  Progress& Track(OperationPtr operation);

  // Starts one worker per tracked operation without waiting.
  void RunAsync();
  // Starts drawing in a background worker and returns at once.
  void Render();
  // Takes as many results as there were operations when the run started, in completion order;
  // the flag is true when none failed. When drawing, returns only after a frame showing every
  // one of them finished has been written.
  std::pair<std::vector<OperationResult>, bool> Wait();
  // RunAsync, Render, Wait.
  std::pair<std::vector<OperationResult>, bool> Run();
  // Stops drawing (for displays whose operations are abandoned).
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// An operation completed from outside (Done or Fail) and polled every `delay`.
class GenericOperation : public Operation {
 public:
  GenericOperation(std::string message, utils::Duration delay);

  void Done(std::any result);
  void Fail(errors::NodePtr error);
  bool IsRunning() const;

  TrackerPtr GetTracker() override;
  // Returns the stored result, or throws the stored error, within one poll interval of Done or
  // Fail.
  std::any Run() override;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::any result_;
  errors::NodePtr err_;
  utils::Duration delay_;
  TrackerPtr tracker_;
  // Wakes a polling Run at once when the operation completes.
  utils::Signal finished_;
};

std::shared_ptr<GenericOperation> NewGenericOperation(std::string message, utils::Duration delay);

// A stream of bytes as an upload function consumes it.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `size` bytes into `buffer`; 0 means the end of the stream. Failures throw.
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
};

// Counts the bytes an upload function reads through it on a tracker in byte units. The wrapped
// stream must outlive the operation.
class ReaderOperation : public Operation, public ByteReader {
 public:
  using UploadFunction = std::function<void(ByteReader& stream)>;

  ReaderOperation(std::string message, int64_t length, std::istream& reader, UploadFunction read);

  TrackerPtr GetTracker() override;
  // Calls the upload function with this operation as its stream; returns no value.
  std::any Run() override;
  // Reads from the wrapped stream and adds what a successful read returned to the tracker.
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  std::string message_;
  int64_t length_;
  std::istream& reader_;
  TrackerPtr tracker_;
  UploadFunction read_;
};

std::shared_ptr<ReaderOperation> NewReaderOperation(std::string message, int64_t length,
                                                    std::istream& reader,
                                                    ReaderOperation::UploadFunction read);

}  // namespace zandrel::progress
