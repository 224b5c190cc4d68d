// A replacement of the global operator new for test programs that fail allocations on purpose:
// armed, it counts every allocation in the process and throws std::bad_alloc at the chosen one.
#pragma once

namespace qov_test {

// Counts allocations from now on and fails the nth (counted from 1; 0 only counts).
void fail_allocation(long nth);

// Stops counting; returns how many allocations were made since fail_allocation.
long stop_failing_allocations();

}  // namespace qov_test
