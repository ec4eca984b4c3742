// exception_barrier.h - where an exception must go no further.
#pragma once

#include <exception>

namespace zelk {

// Runs body and returns true when it returned. An exception that leaves body
// goes no further: caught(what) is called with the what() of a
// std::exception, or with null for any other exception, and the answer is
// false. The unwind of a thread that is cancelled or calls pthread_exit
// inside body passes on, since stopping it ends the process. That unwind is
// no C++ exception object, so it is told apart inside a catch-all by an
// empty std::current_exception(), and no handler binds a reference to it
// (catching abi::__forced_unwind by reference binds one to no object).
template <class Body, class Caught> bool stopExceptions(Body &&body, Caught &&caught)
{
    try {
        body();
        return true;
    } catch (const std::exception &error) {
        caught(error.what());
    } catch (...) {
        if (!std::current_exception())
            throw; // the thread's own end
        caught(nullptr);
    }
    return false;
}

} // namespace zelk
