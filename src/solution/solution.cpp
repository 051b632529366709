/*
 * Derives the running state by exact comparison of the status text.
 */
#include "solution/solution.hpp"

namespace zandrel::solution {

bool Solution::IsRunning() const { return status == kStatusPending || status == kStatusInProgress; }

}  // namespace zandrel::solution
