// current_call.h - the delivery thread's call in progress, for the watchdog.
//
// The time inside plugin calls is not clocked on the bus: the watchdog looks
// at the current call every scheduler cycle (100 ms), a sampling profile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The delivery thread's call in progress, published in one word for the
// watchdog on the scheduler thread: the row's index, the entry point and a
// sequence number that tells one call from the next. Two plain stores per
// call; the watchdog tells the time by its own clock.
class CurrentCall {
public:
    struct Seen {
        bool active = false;
        std::size_t row = 0;
        int entry = 0;
        uint64_t call = 0; // the word: equal for the same call only
    };

    // Delivery thread, around each call. message is the number of the
    // message being delivered: a row gets at most one call per message.
    void enter(std::size_t row, int entry, uint64_t message)
    {
        word.store((uint64_t(row + 1) & ROW_MASK) | (uint64_t(entry & 0xF) << ENTRY_SHIFT) |
                       (message << SEQUENCE_SHIFT),
                   std::memory_order_release);
    }
    void leave() { word.store(0, std::memory_order_release); }

    // Any thread: the call now in progress.
    Seen look() const
    {
        Seen seen;
        seen.call = word.load(std::memory_order_acquire);
        if (seen.call == 0)
            return seen;
        seen.active = true;
        seen.row = std::size_t((seen.call & ROW_MASK) - 1);
        seen.entry = int((seen.call >> ENTRY_SHIFT) & 0xF);
        return seen;
    }

private:
    static constexpr uint64_t ROW_MASK = 0xFFFF;
    static constexpr int ENTRY_SHIFT = 16;
    static constexpr int SEQUENCE_SHIFT = 20;

    std::atomic<uint64_t> word{0};
};
