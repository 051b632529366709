#include "platform/process.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "utils/background.hpp"
#include "utils/interrupt.hpp"

extern char** environ;

namespace zandrel::platform {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseFd(r);
    CloseFd(w);
  }
  void Open(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw errors::Newf("fork/exec {}: {}", path, ErrnoText(errno));
    }
    r = fds[0];
    w = fds[1];
  }
};

// Child side, between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void ChildFail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

struct ChildArgs {
  const char* path;
  int exec_fd;      // -1: execute `path`
  const char* dir;  // null: keep ours
  char* const* argv;
  char* const* envp;
  int in_fd, out_fd, err_fd, report_fd;
  pid_t parent;
  int max_fd;
};

// Closes every descriptor from 3 up, except `keep_a` and `keep_b` (-1: none).
void CloseAbove2Except(int keep_a, int keep_b, int max_fd) {
  int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
  int from = 3;
  bool closed = true;
  for (int k : keep) {
    if (k < from) continue;
    if (k > from)
      closed = closed &&
               ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(k - 1), 0) == 0;
    from = k + 1;
  }
  closed = closed && ::close_range(static_cast<unsigned>(from), ~0U, 0) == 0;
  if (!closed) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != keep_a && fd != keep_b) ::close(fd);
    }
  }
}

[[noreturn]] void ChildMain(const ChildArgs& a) {
  // The report descriptor first, above 0-2, so that nothing below can overwrite it.
  int report = ::fcntl(a.report_fd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  int exec = a.exec_fd < 0 ? -1 : ::fcntl(a.exec_fd, F_DUPFD_CLOEXEC, 3);
  if (a.exec_fd >= 0 && exec < 0) ChildFail(report, errno);
  if (::setpgid(0, 0) != 0) ChildFail(report, errno);
  // Die with the thread that started us; if it is gone already, the signal would never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report, errno);
  if (::getppid() != a.parent) ::_exit(127);

  // Move the three ends above 0-2 before placing them, in case one of them sits at 0-2.
  int in = ::fcntl(a.in_fd, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(a.out_fd, F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(a.err_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) ChildFail(report, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ChildFail(report, errno);

  if (a.dir != nullptr && ::chdir(a.dir) != 0) ChildFail(report, errno);

  // Everything above 2 goes, except the report descriptor and the file to run (both closed by
  // the exec itself).
  CloseAbove2Except(report, exec, a.max_fd);

  // Default dispositions and an empty mask: what we ignore or block is ours, not the action's.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (exec < 0) {
    ::execve(a.path, a.argv, a.envp);
    ChildFail(report, errno);
  }
  ::syscall(SYS_execveat, exec, "", a.argv, a.envp, AT_EMPTY_PATH);
  if (errno == ENOENT) {
    // A script: its interpreter reads it through /dev/fd, which needs the descriptor open.
    ::fcntl(exec, F_SETFD, 0);
    ::syscall(SYS_execveat, exec, "", a.argv, a.envp, AT_EMPTY_PATH);
  }
  ChildFail(report, errno);
}

// Sets a descriptor non-blocking; the threads below wait in poll with the stop pipe.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or the stop pipe is readable; false when stopped.
bool WaitReady(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Shared state of one run's threads.
struct RunState {
  std::mutex mu;
  std::exception_ptr callback_error;
  int readers_left = 2;
  bool output_cut = false;  // a reader stopped before the end of its stream
  utils::Signal readers_done;
  utils::Signal exited;

  void NoteCallbackError(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!callback_error) callback_error = std::move(e);
  }
  void ReaderDone(bool reached_end) {
    std::lock_guard<std::mutex> lock(mu);
    if (!reached_end) output_cut = true;
    if (--readers_left == 0) readers_done.Notify();
  }
};

// How much a pipe holds: what a stopped reader still takes from it.
size_t PipeCapacity(int fd) {
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<size_t>(size) : size_t{64 * 1024};
}

// Reads `fd` to its end, handing each chunk to `sink`. Once the stop pipe is readable, what the
// pipe holds at that moment is still read (at most its capacity, so that a writer outside the
// child's tree cannot keep the reader going), and nothing after it: output the child wrote
// before it ended is never dropped for a reader that was slow to be scheduled. Answers whether
// the end of the stream was reached.
bool ReadStream(int fd, int stop_fd, const std::function<void(std::string_view)>& sink,
                RunState& state) {
  std::string buffer(kReadChunk, '\0');
  bool stopped = false;
  size_t left = 0;  // once stopped: what may still be taken
  for (;;) {
    size_t want = buffer.size();
    if (stopped) {
      if (left == 0) return false;
      want = std::min(want, left);
    }
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n > 0) {
      if (stopped) left -= static_cast<size_t>(n);
      if (sink) {
        try {
          sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
        } catch (...) {
          state.NoteCallbackError(std::current_exception());
        }
      }
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return true;  // nothing more can be read from it
    if (stopped) return false;
    if (!WaitReady(fd, POLLIN, stop_fd)) {
      stopped = true;
      left = PipeCapacity(fd);
    }
  }
}

// Writes the input; the child closing its end is no error. SIGPIPE stays blocked on this thread
// and a pending one is taken back, so a write to a closed pipe gives EPIPE and nothing else.
void WriteInput(int fd, int stop_fd, const std::string& input) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitReady(fd, POLLOUT, stop_fd)) continue;
    break;  // EPIPE, stopped, or another failure: the child will not read the rest
  }
  timespec zero{0, 0};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

// --- What a child leaves behind -----------------------------------------------------------

// The fields of /proc/<pid>/stat that tell who a process belongs to.
struct ProcessFacts {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

bool ReadFacts(pid_t pid, ProcessFacts& facts) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string skip;
  facts.pid = pid;
  fields >> facts.state >> facts.ppid >> facts.pgrp;
  for (int field = 6; field < 22; ++field) fields >> skip;
  fields >> facts.start;
  return static_cast<bool>(fields);
}

std::vector<ProcessFacts> AllProcesses() {
  std::vector<ProcessFacts> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcessFacts facts;
    if (ReadFacts(static_cast<pid_t>(pid), facts)) out.push_back(facts);
  }
  ::closedir(dir);
  return out;
}

// Children being run, each the leader of its process group until it is reaped. Sweeps, reaping
// and the list are serialised by one lock, so that a group id or an adopted process's id is
// never used after its process was reaped (and the id perhaps reused).
struct Runs {
  std::mutex mu;
  std::set<pid_t> leaders;
};

Runs& GetRuns() {
  static Runs* runs = new Runs();  // never destroyed: an interrupted run may still use it
  return *runs;
}

void WaitGone(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Kills the group of `leader` and every process the tool adopted that was started after the
// leader, until none is left: killing a process hands its own children to the tool in turn.
// Called with the runs' lock held; the leader itself is not reaped here.
void EndDescendantsLocked(const Runs& runs, pid_t leader, unsigned long long since) {
  const pid_t self = ::getpid();
  // A process that never dies (stuck in the kernel) ends the sweep after a while.
  for (int round = 0; round < 10000; ++round) {
    ::kill(-leader, SIGKILL);
    bool group_left = false;
    std::vector<pid_t> adopted;
    for (const ProcessFacts& p : AllProcesses()) {
      if (p.pgrp == leader && p.state != 'Z') group_left = true;
      if (p.ppid == self && p.start >= since && runs.leaders.count(p.pid) == 0) {
        adopted.push_back(p.pid);
      }
    }
    if (!group_left && adopted.empty()) return;
    for (pid_t pid : adopted) ::kill(pid, SIGKILL);
    for (pid_t pid : adopted) WaitGone(pid);
    // Members of the group that are not ours yet are dying with their parents.
    if (adopted.empty()) std::this_thread::yield();
  }
}

void BecomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

// The tool's process is not dumpable while at least one child runs: a child then cannot read
// the tool's memory or environment through /proc.
class NotDumpable {
 public:
  NotDumpable() {
    std::lock_guard<std::mutex> lock(Mu());
    if (Holders()++ == 0) {
      Previous() = ::prctl(PR_GET_DUMPABLE);
      ::prctl(PR_SET_DUMPABLE, 0);
    }
  }
  ~NotDumpable() {
    std::lock_guard<std::mutex> lock(Mu());
    if (--Holders() == 0 && Previous() > 0) ::prctl(PR_SET_DUMPABLE, Previous());
  }
  NotDumpable(const NotDumpable&) = delete;
  NotDumpable& operator=(const NotDumpable&) = delete;

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static int& Holders() {
    static int holders = 0;
    return holders;
  }
  static int& Previous() {
    static int previous = 0;
    return previous;
  }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

UniqueFd OpenExecutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) throw errors::Newf("fork/exec {}: is a symbolic link", path);
    throw errors::Newf("fork/exec {}: {}", path, ErrnoText(e));
  }
  UniqueFd file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) throw errors::Newf("fork/exec {}: {}", path, ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) {
    throw errors::Newf("fork/exec {}: {}", path,
                       S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
  }
  return file;
}

void LookExecutable(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    throw errors::Newf("exec: \"{}\": stat {}: {}", path, path, ErrnoText(errno));
  }
  if (S_ISDIR(info.st_mode)) throw errors::Newf("exec: \"{}\": is a directory", path);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return;
  int e = errno;
  bool unanswered = e == ENOSYS || e == EINVAL;
  if (unanswered && (info.st_mode & 0111) != 0) return;
  throw errors::Newf("exec: \"{}\": {}", path, ErrnoText(e == EACCES || unanswered ? EACCES : e));
}

std::vector<std::string> EnvironmentWithout(std::string_view prefix) {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    if (!entry.starts_with(prefix)) env.emplace_back(entry);
  }
  return env;
}

ChildOutcome RunChild(const ChildSpec& spec) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv = {const_cast<char*>(spec.path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  rlimit limit{};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }

  Pipe in, out, err, report, stop;
  in.Open(spec.path);
  out.Open(spec.path);
  err.Open(spec.path);
  report.Open(spec.path);
  stop.Open(spec.path);

  ChildArgs args{spec.path.c_str(),
                 spec.exec_fd,
                 spec.dir.empty() ? nullptr : spec.dir.c_str(),
                 argv.data(),
                 envp.data(),
                 in.r,
                 out.w,
                 err.w,
                 report.w,
                 ::getpid(),
                 max_fd};
  BecomeSubreaper();
  NotDumpable not_dumpable;
  Runs& runs = GetRuns();
  // Set once the child exists: an interruption ends it with what it started.
  auto started = std::make_shared<std::pair<pid_t, unsigned long long>>(0, ~0ULL);
  utils::InterruptCleanup on_interrupt([&runs, started] {
    std::lock_guard<std::mutex> lock(runs.mu);
    if (started->first > 0 && runs.leaders.count(started->first) != 0) {
      EndDescendantsLocked(runs, started->first, started->second);
    }
  });
  pid_t pid;
  {
    // Listed before any sweep can see it, so that no sweep takes it for an adopted orphan; an
    // interruption either comes before the fork (nothing is started) or finds it listed.
    std::unique_lock<std::mutex> lock(runs.mu);
    if (utils::Interrupted()) {
      lock.unlock();
      utils::ParkIfInterrupted();
      lock.lock();
    }
    pid = ::fork();
    if (pid < 0) throw errors::Newf("fork/exec {}: {}", spec.path, ErrnoText(errno));
    if (pid == 0) ChildMain(args);
    runs.leaders.insert(pid);
    // Both sides set the group, so a kill of the group cannot come before the child's own call.
    ::setpgid(pid, pid);
    // Its descendants start no earlier than it does. Without the time no orphan is taken for
    // one of them.
    ProcessFacts facts;
    *started = {pid, ReadFacts(pid, facts) ? facts.start : ~0ULL};
  }
  const unsigned long long since = started->second;
  // Ends the child and everything it started, then reaps it: from then on its ids may be reused.
  auto end_child = [&runs, pid, since](int* status) {
    std::lock_guard<std::mutex> lock(runs.mu);
    EndDescendantsLocked(runs, pid, since);
    int ignored = 0;
    while (::waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
    }
    runs.leaders.erase(pid);
  };

  CloseFd(in.r);
  CloseFd(out.w);
  CloseFd(err.w);
  CloseFd(report.w);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.r, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    end_child(nullptr);
    throw errors::Newf("fork/exec {}: {}", spec.path, ErrnoText(child_errno));
  }

  SetNonBlocking(in.w);
  SetNonBlocking(out.r);
  SetNonBlocking(err.r);

  ChildOutcome outcome;
  RunState state;
  std::vector<std::thread> threads;
  auto stop_threads = [&] {
    char byte = 1;
    ssize_t ignored = ::write(stop.w, &byte, 1);
    (void)ignored;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  };
  bool reaped = false;
  try {
    threads.push_back(utils::StartBackground([&, pid] {
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      state.exited.Notify();
    }));
    threads.push_back(utils::StartBackground([&] {
      WriteInput(in.w, stop.r, spec.input);
      CloseFd(in.w);
    }));
    threads.push_back(utils::StartBackground(
        [&] { state.ReaderDone(ReadStream(out.r, stop.r, spec.on_stdout, state)); }));
    threads.push_back(utils::StartBackground(
        [&] { state.ReaderDone(ReadStream(err.r, stop.r, spec.on_stderr, state)); }));

    utils::Clock& clock = utils::GetClock();
    // A far deadline is cut to a century, so the clock's arithmetic cannot overflow.
    utils::TimePoint far = clock.Now() + std::chrono::hours(24 * 365 * 100);
    if (!clock.WaitUntil(state.exited, std::min(spec.deadline, far))) {
      // The whole group: a descendant holding our pipes must not outlive the deadline.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      outcome.killed_at_deadline = true;
      while (!clock.WaitFor(state.exited, std::chrono::hours(1))) {
      }
    }
    int status = 0;
    end_child(&status);
    reaped = true;
    if (WIFEXITED(status)) {
      outcome.exited = true;
      outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome.signal = WTERMSIG(status);
    }
    // Nobody is left to write; a descriptor passed to a process outside the tree could still
    // hold the pipes open. After the grace the readers take what the pipes hold and stop.
    clock.WaitFor(state.readers_done, spec.output_grace);
  } catch (...) {
    if (!reaped) end_child(nullptr);
    stop_threads();
    utils::ParkIfInterrupted();
    throw;
  }
  stop_threads();
  // An interrupted run does not return: the operation stops here, as after a kill.
  utils::ParkIfInterrupted();
  outcome.output_abandoned = state.output_cut;
  outcome.callback_error = state.callback_error;
  return outcome;
}

}  // namespace zandrel::platform
