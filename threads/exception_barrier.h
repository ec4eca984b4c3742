// exception_barrier.h - where an exception must go no further.
#pragma once

#include <type_traits>

namespace zelk {

namespace detail {
// The barrier itself, out of line (exception_barrier.cpp): calls
// run(body); true when it returned, else report(caught, what) first.
bool stopExceptionsOf(void (*run)(void *), void *body, void (*report)(void *, const char *), void *caught);
} // namespace detail

// Runs body and returns true when it returned. An exception that leaves body
// goes no further: caught(what) is called with the what() of a
// std::exception, or with null for any other exception (an exception of
// another runtime included: a plugin built with another C++ library, a Rust
// panic), and the answer is false. The unwind of a thread that is cancelled
// or calls pthread_exit inside body passes on, since stopping it ends the
// process.
template <class Body, class Caught> bool stopExceptions(Body &&body, Caught &&caught)
{
    using BodyType = std::remove_reference_t<Body>;
    using CaughtType = std::remove_reference_t<Caught>;
    return detail::stopExceptionsOf([](void *run) { (*static_cast<BodyType *>(run))(); },
                                    const_cast<void *>(static_cast<const void *>(&body)),
                                    [](void *report, const char *what) { (*static_cast<CaughtType *>(report))(what); },
                                    const_cast<void *>(static_cast<const void *>(&caught)));
}

} // namespace zelk
