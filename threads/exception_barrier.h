// exception_barrier.h - where an exception must go no further.
#pragma once

#include <cxxabi.h>
#include <exception>

namespace zelk {

// Runs body and returns true when it returned. An exception that leaves body
// goes no further: caught(what) is called with the what() of a
// std::exception, or with null for any other exception, and the answer is
// false; so is an exception of another runtime (a plugin built with
// another C++ library, a Rust panic), which is no C++ exception object of
// ours either. The unwind of a thread that is cancelled or calls
// pthread_exit inside body passes on, since stopping it ends the process:
// the runtime matches that unwind to a handler of abi::__forced_unwind
// only, which rethrows it without touching it (an empty
// std::current_exception() cannot tell it apart: a foreign exception has
// none either).
template <class Body, class Caught> bool stopExceptions(Body &&body, Caught &&caught)
{
    try {
        body();
        return true;
    } catch (const std::exception &error) {
        caught(error.what());
    } catch (abi::__forced_unwind &) {
        throw; // the thread's own end
    } catch (...) {
        caught(nullptr);
    }
    return false;
}

} // namespace zelk
