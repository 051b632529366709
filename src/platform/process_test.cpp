// Running a child: what it wrote before it ended reaches the callbacks, however late the reader
// threads get to run.
#include "platform/process.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "utils/test_temp_dir.hpp"

namespace zandrel::platform {
namespace {

// Keeps the calling thread, and every thread and process it starts meanwhile, on one processor,
// so that a reader thread woken by the child's output runs only when the thread that waits for
// the child lets it: the order of a machine too busy to run them side by side.
class OneProcessor {
 public:
  OneProcessor() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t before_;
};

// Lowers the calling thread to the idle class: it runs only when nothing else on its processor
// wants to, as a thread on a machine busy with other work.
void RunOnlyWhenIdle() {
  sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
}

TEST(RunChildTest, OutputWrittenBeforeTheEndIsReadWhenTheGraceIsOver) {
  utils::testing::TempDir dir;
  const std::string script = dir / "child";
  // The pause lets the readers take the first lines and wait for more; the last lines and the
  // end then come together.
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf 'log:one\\n'\n"
                           "printf 'trouble\\n' >&2\n"
                           "sleep 0.02\n"
                           "printf 'log:two'\n"
                           "printf 'more trouble' >&2\n";
  ::chmod(script.c_str(), 0755);

  OneProcessor one_processor;
  // No grace at all, and readers that run only when the thread waiting for the child has
  // nothing to do: they are stopped as soon as the child was reaped, before they took its last
  // output.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::string out;
    std::string err;
    ChildSpec spec;
    spec.path = script;
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.on_stdout = [&](std::string_view chunk) {
      RunOnlyWhenIdle();
      std::lock_guard<std::mutex> lock(mu);
      out += chunk;
    };
    spec.on_stderr = [&](std::string_view chunk) {
      RunOnlyWhenIdle();
      std::lock_guard<std::mutex> lock(mu);
      err += chunk;
    };
    spec.output_grace = utils::Duration::zero();
    ChildOutcome outcome = RunChild(spec);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(outcome.output_abandoned);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(out, "log:one\nlog:two");
    EXPECT_EQ(err, "trouble\nmore trouble");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zandrel::platform
