// call_record.h - which plugin call each thread is in, for the crash handler.
//
// Every call into a plugin stores the entry point's address and number in a
// record of the calling thread's own before the call and clears it after:
// two plain stores, no lock, no atomic read-modify-write, so the delivery
// path pays nothing more. The crash handler reads the record of the thread
// that crashed (its own thread) and finds the plugin by the address, which
// lies in the plugin's code. Each thread the server starts also says once
// what it is, so that the crash line can name it.
#pragma once

#include <atomic>
#include <cstdint>

namespace crash {

// What a thread is, as the crash line names it.
enum class ThreadRole : uint8_t {
    Foreign = 0, // a thread the server did not start (a plugin's own)
    Main,
    Delivery,
    CallThread,
    Scheduler,
};

struct CallRecord {
    const void *function = nullptr; // the entry point called; null: none
    int entry = -1;                 // its EntryPoint number
};

// Static TLS of the executable: reading it in a signal handler is safe.
#define ZELK_CRASH_TLS thread_local __attribute__((tls_model("initial-exec")))
inline ZELK_CRASH_TLS CallRecord currentCall;
inline ZELK_CRASH_TLS ThreadRole threadRole = ThreadRole::Foreign;
#undef ZELK_CRASH_TLS

// Marks the calling thread as one the server runs.
inline void setThreadRole(ThreadRole role)
{
    threadRole = role;
}

// The record of one call on this thread, from construction to destruction:
// two stores in, one out. No call into a plugin is made from inside another.
class CallScope {
public:
    CallScope(const void *function, int entry)
    {
        currentCall.entry = entry;
        currentCall.function = function;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~CallScope()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        currentCall.function = nullptr;
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

} // namespace crash
