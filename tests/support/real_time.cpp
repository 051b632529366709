#include "tests/support/real_time.hpp"

#include <condition_variable>
#include <mutex>

namespace zandrel::tests::support {

void WaitRealTime(std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, d, [] { return false; });
}

bool AwaitTrue(const std::function<bool()>& done, int tries, std::chrono::milliseconds interval) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    if (i + 1 < tries) WaitRealTime(interval);
  }
  return false;
}

}  // namespace zandrel::tests::support
