// thread.cpp - a system thread running one body, with stop signal and relax.
#include "threads/thread.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <wx/log.h>

#include "threads/exception_barrier.h"
#include "threads/signal_stack.h"

namespace zelk {

Thread::Thread(bool autofree) : autofree(autofree) {}

Thread::~Thread()
{
    if (joinable)
        waitfor();
}

namespace {

// Runs one step of a thread's body. An exception must not leave the thread
// (the process would abort): it ends the step with an error line instead.
// The unwind of a thread that is cancelled or exits inside it goes on.
template <class Step> void runGuarded(Step &&step, const char *stepName)
{
    stopExceptions(step, [stepName](const char *what) {
        if (what != nullptr)
            wxLogError("a core thread's %s ended by an exception: %s", stepName, what);
        else
            wxLogError("a core thread's %s ended by an exception", stepName);
    });
}

} // namespace

void Thread::finishRun(Thread *thread)
{
    runGuarded([thread] { thread->cleanup(); }, "cleanup");
    if (thread->autofree)
        delete thread;
    else
        thread->done.store(true, std::memory_order_release);
}

void *Thread::run(void *self)
{
    Thread *thread = static_cast<Thread *>(self);
    // Where a crash handler runs when this thread's own stack has overflowed.
    const SignalStack handlerStack;
    if (thread->name[0] != '\0')
        pthread_setname_np(pthread_self(), thread->name);
    // A body that ends its system thread (cancelled, or pthread_exit in a
    // plugin it calls) is unwound out of here: the thread is finished on the
    // way, so that it still cleans up and is deleted or marked finished.
    struct FinishedOnUnwind {
        Thread *thread;
        ~FinishedOnUnwind()
        {
            if (thread != nullptr)
                finishRun(thread);
        }
    } unwinding{thread};
    runGuarded([thread] { thread->execute(); }, "body");
    unwinding.thread = nullptr;
    finishRun(thread);
    return nullptr;
}

void Thread::setName(const char *text)
{
    std::strncpy(name, text, sizeof name - 1);
    name[sizeof name - 1] = '\0';
}

bool Thread::tryStart()
{
    // A self-deleting thread may be gone as soon as pthread_create returns:
    // nothing of the object is touched after a successful start.
    const bool selfDeleting = autofree;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (selfDeleting)
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    else
        joinable = true;
    pthread_t created;
    const int error = pthread_create(selfDeleting ? &created : &handle, &attributes,
                                     &Thread::run, this);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        joinable = false;
        return false;
    }
    return true;
}

void Thread::start()
{
    if (!tryStart()) {
        std::fputs("pthread_create() failed\n", stderr);
        std::fflush(stderr);
        _exit(THREAD_FATAL_EXIT);
    }
}

void Thread::signal()
{
    {
        std::lock_guard<std::mutex> lock(relaxMutex);
        // seq_cst: a trigger post after this, even one that finds the trigger
        // already set, is followed by a look at this flag that sees it.
        stopRequested.store(true, std::memory_order_seq_cst);
    }
    relaxWake.notify_all();
}

bool Thread::relax(int milliseconds)
{
    std::unique_lock<std::mutex> lock(relaxMutex);
    // libstdc++ waits on the monotonic clock here, so a wall clock set back
    // during the wait does not stretch it.
    return relaxWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return signalled(); });
}

void Thread::waitfor()
{
    if (!joinable)
        return;
    pthread_join(handle, nullptr);
    joinable = false;
}

} // namespace zelk
