// scoped_count.h - one unit of an atomic count for the length of a scope.
#pragma once

#include <atomic>

namespace zelk {

// Raises the count on construction (seq_cst, for counts that another thread
// reads in one total order with a flag of its own) and lowers it when the
// scope is left, by a return or by the unwind of a cancelled thread.
class ScopedCount {
public:
    explicit ScopedCount(std::atomic<int> &count) : count(count) { count.fetch_add(1, std::memory_order_seq_cst); }
    ~ScopedCount() { count.fetch_sub(1, std::memory_order_release); }
    ScopedCount(const ScopedCount &) = delete;
    ScopedCount &operator=(const ScopedCount &) = delete;

private:
    std::atomic<int> &count;
};

} // namespace zelk
