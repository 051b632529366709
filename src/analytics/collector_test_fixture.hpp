// For the collector's tests: waiting for submission workers, and the real collector with its
// submission replaced by a recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "analytics/analytics.hpp"
#include "utils/background.hpp"

namespace zandrel::analytics::testing {

// Waits (in real time, up to five seconds) until at most `n` background tasks are alive.
inline bool AwaitLiveTasks(int n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (utils::LiveTasks() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class RecordingCollector : public HexatronCollector {
 public:
  RecordingCollector() : HexatronCollector("machine") {}
  void Submit(const HexatronReport& report) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(report);
  }
  // The reports submitted once every submission worker has ended.
  std::vector<HexatronReport> Submitted() {
    EXPECT_TRUE(AwaitLiveTasks(1));
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<HexatronReport> reports_;
};

}  // namespace zandrel::analytics::testing
