// post_gate.cpp - the posting threads' places in the post gates.
#include "core/post_gate.h"

#include <bit>

namespace post_gate_detail {

constinit thread_local unsigned threadPlace = NO_PLACE;

namespace {

static_assert(PLACES == 64, "one bit per place");
std::atomic<uint64_t> placesTaken{0};

constinit thread_local bool placeGivenBack = false;

// A thread's place for its lifetime: given back when the thread ends. The
// thread is inside no gate then, so its word is 0 in every gate; the next
// thread to take the place sees that through the bit's release and acquire.
struct PlaceHolder {
    unsigned place = NO_PLACE;
    ~PlaceHolder()
    {
        threadPlace = SHARED_PLACE;
        placeGivenBack = true;
        placesTaken.fetch_and(~(uint64_t(1) << place), std::memory_order_release);
    }
};

} // namespace

unsigned assignPlace()
{
    if (placeGivenBack)
        return SHARED_PLACE;
    uint64_t taken = placesTaken.load(std::memory_order_relaxed);
    while (taken != ~uint64_t(0)) {
        const unsigned place = unsigned(std::countr_one(taken));
        if (placesTaken.compare_exchange_weak(taken, taken | uint64_t(1) << place, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            static thread_local PlaceHolder holder;
            holder.place = place;
            threadPlace = place;
            return place;
        }
    }
    return SHARED_PLACE; // every place is taken: asked again at the next post
}

} // namespace post_gate_detail
