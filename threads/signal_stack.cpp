// signal_stack.cpp - the alternate signal stack, mapped with a guard page below it.
#include "threads/signal_stack.h"

#include <sys/mman.h>
#include <unistd.h>

namespace zelk {

namespace {

constexpr std::size_t HANDLER_STACK_BYTES = 64 * 1024;

} // namespace

SignalStack::SignalStack()
{
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    size = HANDLER_STACK_BYTES + page;
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    memory = mapped;
    // The lowest page stays inaccessible: a handler that overran its stack
    // faults instead of writing over other memory.
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(memory) + page;
    stack.ss_size = HANDLER_STACK_BYTES;
    installed = sigaltstack(&stack, &previous) == 0;
}

SignalStack::~SignalStack()
{
    if (installed)
        sigaltstack(&previous, nullptr);
    if (memory != nullptr)
        munmap(memory, size);
}

} // namespace zelk
