// exception_barrier.cpp - where an exception must go no further.
#include "threads/exception_barrier.h"

#include <cxxabi.h>
#include <exception>

namespace zelk::detail {

// A thread's forced unwind is matched by the runtime to a handler of
// abi::__forced_unwind only, which rethrows it untouched; an empty
// std::current_exception() cannot tell it apart, since another runtime's
// exception has none either. That handler's reference is bound to no object
// (the unwind has none): the build turns the undefined-behaviour checker's
// null check off for this file alone, the reference being never used.
bool stopExceptionsOf(void (*run)(void *), void *body, void (*report)(void *, const char *), void *caught)
{
    try {
        run(body);
        return true;
    } catch (const std::exception &error) {
        report(caught, error.what());
    } catch (abi::__forced_unwind &) {
        throw; // the thread's own end
    } catch (...) {
        report(caught, nullptr);
    }
    return false;
}

} // namespace zelk::detail
