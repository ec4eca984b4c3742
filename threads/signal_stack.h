// signal_stack.h - an alternate signal stack for the calling thread.
//
// A thread whose own stack has overflowed cannot run a signal handler on it;
// with one of these the kernel runs the handler (one installed with
// SA_ONSTACK) on a stack of its own instead. Made on the thread it serves and
// destroyed there; it puts back what that thread had before.
#pragma once

#include <cstddef>
#include <signal.h>

namespace zelk {

class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack &) = delete;
    SignalStack &operator=(const SignalStack &) = delete;

private:
    void *memory = nullptr;
    std::size_t size = 0;
    stack_t previous{};
    bool installed = false;
};

} // namespace zelk
