/*
 * Counts running worker threads and lets the process end without waiting for them forever. A
 * shared atomic counter rises before a thread starts and falls as its function ends; LiveTasks
 * adds the caller, and the wait polls that sum.
 */
#include "utils/background.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "utils/clock.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zandrel::utils {

namespace {
std::atomic<int> g_live_workers{0};
}

std::thread StartBackground(std::function<void()> fn) {
  g_live_workers.fetch_add(1);
  try {
    return std::thread([fn = std::move(fn)]() mutable {
      // Destroyed on the worker itself, also after an exception, so the count has already dropped
      // when join returns.
      struct Done {
        ~Done() { g_live_workers.fetch_sub(1); }
      } done;
      try {
        fn();
      } catch (...) {
      }
    });
  } catch (...) {
    // No thread was created, so nothing else would take the count back.
    g_live_workers.fetch_sub(1);
    throw;
  }
}

int LiveTasks() {
  int n = 1 + g_live_workers.load();
  return n < 1 ? 1 : n;
}

void WaitForBackgroundTasks(int most_tasks, int limit_seconds) {
  auto deadline = Now() + std::chrono::seconds(limit_seconds);
  for (;;) {
    if (LiveTasks() <= most_tasks) return;
    if (Now() >= deadline) return;
    Sleep(std::chrono::milliseconds(500));
  }
}

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The exit handlers that would look for leaks in an instrumented build do not run here.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace zandrel::utils
