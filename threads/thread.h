// thread.h - a system thread running one body, with stop signal and relax.
//
// A Thread runs execute() and then cleanup() on a new system thread, then sets
// its finished flag. With autofree the object deletes itself after cleanup();
// its creator must not touch it after start(). Without autofree the owner
// deletes it; the destructor joins the system thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace zelk {

class Thread {
public:
    explicit Thread(bool autofree);
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Starts the system thread. When it cannot be created the process ends:
    // "pthread_create() failed" on standard error, exit code THREAD_FATAL_EXIT.
    void start();
    // Like start(), but reports failure instead of ending the process. On
    // failure nothing runs and the object is not deleted, even with autofree.
    bool tryStart();

    // Names the system thread, for top -H, perf and gdb; before start(). Cut
    // to the 15 bytes a Linux thread name holds.
    void setName(const char *name);

    // Sets the stop flag and cuts short a relax() in progress (or the next one).
    void signal();
    bool signalled() const { return stopRequested.load(std::memory_order_seq_cst); }
    bool finished() const { return done.load(std::memory_order_acquire); }
    // Joins the system thread (threads without autofree only).
    void waitfor();

    static constexpr int THREAD_FATAL_EXIT = 0xC0028;

protected:
    virtual void execute() = 0;
    virtual void cleanup() {}
    // Waits up to the given milliseconds on the monotonic clock; returns at
    // once when the thread has been signalled. True when signalled.
    bool relax(int milliseconds);

private:
    static void *run(void *self);
    // After the body: cleanup, then delete (autofree) or the finished flag.
    static void finishRun(Thread *thread);

    const bool autofree;
    char name[16] = {};
    pthread_t handle{};
    bool joinable = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> done{false};
    std::mutex relaxMutex;
    std::condition_variable relaxWake;
};

} // namespace zelk
