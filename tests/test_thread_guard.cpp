// test_thread_guard.cpp - an exception thrown in a core thread's body ends the
// body with a log line; the process goes on and the thread still finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "support/test_support.h"
#include "threads/thread.h"

namespace {

// Throws from a thread's body in three ways and checks that cleanup still runs, that the thread
// finishes and that the error is logged. The kind picks the exception, and a counter shared by
// reference records each cleanup, so it must outlive the threads that delete themselves.
class ThrowingThread : public zelk::Thread {
public:
    ThrowingThread(bool autofree, int kind, std::atomic<int> &cleanups)
        : zelk::Thread(autofree), kind(kind), cleanups(cleanups)
    {
    }

protected:
    void execute() override
    {
        if (kind == 0)
            throw std::bad_alloc();
        if (kind == 1)
            throw std::runtime_error("settings exploded");
        // An int is not a std::exception and has no what() text, so the expected log line for this
        // kind carries no reason.
        throw 42;
    }
    void cleanup() override { cleanups.fetch_add(1); }

private:
    int kind;
    std::atomic<int> &cleanups;
};

TEST(ThreadGuard, ExceptionEndsTheBodyWithALogLineAndCleanupStillRuns)
{
    LogCapture log;
    std::atomic<int> cleanups{0};
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        ThrowingThread owned(false, kind, cleanups);
        owned.start();
        ASSERT_TRUE(waitUntil([&] { return owned.finished(); }));
        owned.waitfor();
        (new ThrowingThread(true, kind, cleanups))->start(); // deletes itself
    }
    // Three kinds, each run once as an owned and once as a self-deleting thread, make six
    // cleanups. The self-deleting ones cannot be joined, so the counter is all there is to wait
    // on.
    ASSERT_TRUE(waitUntil([&] { return cleanups.load() == 6; }));
    // Log records from other threads are held back until the main thread flushes them.
    wxLog::FlushActive();
    EXPECT_TRUE(log.contains(wxLOG_Error, "a core thread's body ended by an exception: std::bad_alloc"));
    EXPECT_TRUE(log.contains(wxLOG_Error, "a core thread's body ended by an exception: settings exploded"));
    EXPECT_TRUE(log.contains(wxLOG_Error, "a core thread's body ended by an exception"));
}

} // namespace
