// message_queue.h - the messages waiting for delivery, in posting order.
//
// Records are written in place into slots of fixed-size segments. A poster
// takes a ticket (one fetch_add on the shared ticket counter), finds the
// segment that holds slot `ticket` (creating it when it is the first to get
// there), copies the record into the slot and publishes it by stamping the
// slot. The order of the tickets is the delivery order: two posts from one
// thread take their tickets one after the other. The one consumer walks the
// slots in ticket order; a slot whose ticket was taken but not yet stamped
// is waited for, never skipped.
//
// Finding a segment. Segments are linked both ways in ticket order. `hint`
// points to a recent segment; a poster reads it after taking its ticket and
// walks forward (or, when others have already moved the hint past it, back)
// to its own segment, then moves the hint forward if it went that way. A
// poster that finds the next segment missing links a new one in.
//
// Reclamation. A segment the consumer has walked past is retired once no
// poster can still touch it: its own slots were all stamped (a poster's last
// access to the segment of its ticket is the stamp), and posters walking
// through it started from a hint that was not yet past it. The hint only
// moves forward, so it passes each segment once, in one successful
// compare-and-swap (a poster's, or the consumer's as it steps out of a
// lagging hint's segment). Whoever moved it reads the ticket counter right
// after and records that count in every segment it moved the hint past: a
// poster that read the hint short of the segment took its ticket before that
// read, so below the count, and its walk ends before its stamp; a poster
// walking back through it holds a ticket of an older segment, stamped before
// the consumer got this far. So a segment left behind is retired once every
// ticket below its count was taken from the queue. Posters move the hint as
// soon as they link in the next segment, so the count is the segment's end
// and the few posts then in flight: a walked-past segment is retired a few
// deliveries after the consumer left it, whatever the backlog.
// Retired segments go to a spare stack that posters take new segments from
// (one lock per segment, not per message); it keeps at most SPARE_SEGMENTS
// and frees the rest, so a burst leaves no more than that behind.
//
// A post never fails after its ticket: a slot whose ticket is taken must be
// published, or the consumer waits for it for ever. So each posting thread
// keeps one segment in reserve before it takes a ticket (a refused post when
// there is none and no memory for one), and links it in when it is the one
// to create its own segment and no other memory is left. The reserve is a
// plain block that serves every queue; the thread frees it when it ends (a
// post from an exit handler after that gives back the one it took).
// Slots are published by stamping them with their segment's epoch, which
// goes up each time a segment is reused: every slot of a retired segment
// carries the epoch before, so old stamps never count. The stamp is the
// record's version word, which the core ignores; the consumer hands the
// record out with that word set back to MESSAGE_VERSION.
//
// A slot is the record's first cache line; the rest of the record (the end
// of typeData) has a place of its own beside the slots, written only when it
// holds anything but zeros, which the stamp's top bit says. Most records
// leave it zero, so a post writes one line the consumer last read, not
// three: each such line has to be taken back from the consumer's cache, and
// the next post's ticket waits for those stores. The consumer puts the
// record together in a block of its own and hands that out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <zelkserver/message.h>

// Where segments come from: aligned heap blocks, null when memory ran out.
struct SegmentHeap {
    static void *allocate(std::size_t size, std::align_val_t alignment) noexcept
    {
        return ::operator new(size, alignment, std::nothrow);
    }
    static void release(void *block, std::align_val_t alignment) noexcept { ::operator delete(block, alignment); }
};

template <uint32_t SLOTS, class Memory = SegmentHeap> class SlotQueue {
    struct Segment;

public:
    static constexpr int SPARE_SEGMENTS = 8; // kept for posters at most

    SlotQueue()
    {
        Segment *first = newSegment();
        if (first == nullptr)
            throw std::bad_alloc();
        first->prepare(0, nullptr);
        current = first;
        currentEpoch = first->epoch;
        hint.store(first, std::memory_order_relaxed);
    }
    SlotQueue(const SlotQueue &) = delete;
    SlotQueue &operator=(const SlotQueue &) = delete;
    ~SlotQueue()
    {
        takeAll([](const Message &) {});
        while (pendingFirst != nullptr)
            freeSegment(std::exchange(pendingFirst, pendingFirst->retiredNext));
        for (Segment *segment = current; segment != nullptr;)
            freeSegment(std::exchange(segment, segment->next.load(std::memory_order_relaxed)));
        while (spareTop != nullptr)
            freeSegment(std::exchange(spareTop, spareTop->retiredNext));
    }

    // A slot taken for one record, then published with it. Every claim must
    // be published: the consumer waits for it.
    class Claim {
        friend class SlotQueue;
        typename Segment::Slot *slot = nullptr;
        typename Segment::Tail *tail = nullptr;
        uint32_t epoch = 0;
    };

    // Takes the next ticket and its slot; false (and no ticket taken) when no
    // memory for the thread's reserve segment was left.
    bool claim(Claim &claim)
    {
        Reserve &reserve = posterReserve();
        if (reserve.segment == nullptr && (reserve.segment = takeSpare()) == nullptr)
            return false;
        const uint64_t ticket = tickets.fetch_add(1, std::memory_order_seq_cst);
        Segment *segment = segmentOf(ticket, reserve);
        claim.slot = &segment->slots[ticket - segment->first];
        claim.tail = &segment->tails[ticket - segment->first];
        claim.epoch = segment->epoch;
        if (reserve.released && reserve.segment != nullptr)
            giveSpare(std::exchange(reserve.segment, nullptr));
        return true;
    }

    // Copies the record into the claimed slot, with payload and payloadSize
    // in place of its own (the bus copy), and hands it to the consumer.
    static void publish(const Claim &claim, const Message &message, void *payload, uint32_t payloadSize)
    {
        typename Segment::Slot &slot = *claim.slot;
        // All but the version word, the stamp the consumer is looking at.
        Message head;
        std::memcpy(&head, &message, HEAD_BYTES);
        head.payload = payload;
        head.payloadSize = payloadSize;
        slot.size = head.size;
        std::memcpy(slot.rest, &head.payloadSize, sizeof slot.rest);
        const auto *tail = reinterpret_cast<const unsigned char *>(&message) + HEAD_BYTES;
        uint32_t stamp = claim.epoch;
        if (!allZero(tail)) {
            std::memcpy(claim.tail->bytes, tail, TAIL_BYTES);
            stamp |= TAIL_WRITTEN;
        }
        std::atomic_ref<uint32_t>(slot.stamp).store(stamp, std::memory_order_release);
    }

    // Appends a copy of the record as it is.
    bool push(const Message &message) { return push(message, message.payload, message.payloadSize); }

    // Appends a copy of the record that carries payload and payloadSize in
    // place of its own (the bus copy); false when no memory for it was left.
    bool push(const Message &message, void *payload, uint32_t payloadSize)
    {
        Claim slot;
        if (!claim(slot))
            return false;
        publish(slot, message, payload, payloadSize);
        return true;
    }

    // Hands every record appended so far to visit, oldest first. False when
    // there was none. Only one thread at a time: the delivery thread, or the
    // stopping thread once delivery has ended. The record stays valid for
    // the visit, which may post to this queue.
    template <class Visit> bool takeAll(Visit &&visit)
    {
        bool took = false;
        while (const Message *record = nextPublished()) {
            visit(*record);
            took = true;
        }
        retireSafeSegments();
        return took;
    }

    // Whether nothing is queued. Same thread rule as takeAll; exact only
    // while no post runs.
    bool empty() const { return tickets.load(std::memory_order_seq_cst) == head; }

    // Segments kept for reuse (the spare stack, and those the consumer has
    // walked past and not yet retired). Same thread rule as takeAll.
    int spareSegments()
    {
        int count = spareCount.load(std::memory_order_relaxed);
        for (Segment *segment = pendingFirst; segment != nullptr; segment = segment->retiredNext)
            ++count;
        return count;
    }

private:
    // The count of a segment the hint has not passed yet.
    static constexpr uint64_t NOT_PASSED = UINT64_MAX;
    // The record's bytes in its slot, and after them in its tail.
    static constexpr std::size_t HEAD_BYTES = 64;
    static constexpr std::size_t TAIL_BYTES = sizeof(Message) - HEAD_BYTES;
    static_assert(offsetof(Message, version) == 4 && offsetof(Message, payloadSize) == 8 &&
                      offsetof(Message, payload) + sizeof(void *) <= HEAD_BYTES && TAIL_BYTES % 8 == 0,
                  "the slot holds the record's first line up to its payload");
    // The stamp's top bit: the record's tail was written (is not all zeros).
    // Epochs stay below it.
    static constexpr uint32_t TAIL_WRITTEN = 0x80000000u;

    static bool allZero(const unsigned char *bytes)
    {
        uint64_t any = 0;
        for (std::size_t i = 0; i < TAIL_BYTES; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            any |= word;
        }
        return any == 0;
    }

    struct alignas(64) Segment {
        // The record's first line, its version word the stamp: the
        // segment's epoch (and TAIL_WRITTEN) once the record is published.
        struct alignas(64) Slot {
            uint32_t size;
            uint32_t stamp;
            unsigned char rest[HEAD_BYTES - 8]; // the record from payloadSize on
        };
        struct alignas(64) Tail {
            unsigned char bytes[TAIL_BYTES];
        };
        static_assert(sizeof(Slot) == HEAD_BYTES);

        // Set before the segment is linked in, read by posters and consumer.
        uint64_t first = 0; // ticket of slots[0]
        uint32_t epoch = 0; // goes up each time the segment is prepared
        Segment *previous = nullptr;
        std::atomic<Segment *> next{nullptr};
        // Written by whoever moved the hint past the segment, read by the
        // consumer: retired once every ticket below it was taken.
        std::atomic<uint64_t> retireAfter{NOT_PASSED};
        // Consumer and spare stack only.
        Segment *retiredNext = nullptr;
        Slot slots[SLOTS];
        Tail tails[SLOTS];

        Segment()
        {
            for (Slot &slot : slots)
                slot.stamp = 0; // no stamp yet; epochs start at 1
        }

        void prepare(uint64_t firstTicket, Segment *before)
        {
            first = firstTicket;
            epoch = epoch + 1 == TAIL_WRITTEN ? 1 : epoch + 1;
            previous = before;
            next.store(nullptr, std::memory_order_relaxed);
            retiredNext = nullptr;
            retireAfter.store(NOT_PASSED, std::memory_order_relaxed);
        }
    };

    static Segment *newSegment()
    {
        void *block = Memory::allocate(sizeof(Segment), std::align_val_t(alignof(Segment)));
        return block == nullptr ? nullptr : new (block) Segment;
    }
    static void freeSegment(Segment *segment)
    {
        if (segment == nullptr)
            return;
        segment->~Segment();
        Memory::release(segment, std::align_val_t(alignof(Segment)));
    }

    // A posting thread's segment kept in reserve, for whichever queue it
    // posts to. Plain data, so that it stays usable in the thread's exit
    // handlers; its release, made with it, frees the segment as the thread
    // ends. A post after that (from an exit handler that runs later) takes
    // a reserve of its own and gives it back to the queue when done.
    struct Reserve {
        Segment *segment = nullptr;
        bool released = false; // the thread is ending: no reserve is kept
    };
    struct ReserveRelease {
        Reserve &reserve;
        ~ReserveRelease()
        {
            freeSegment(std::exchange(reserve.segment, nullptr));
            reserve.released = true;
        }
    };
    static Reserve &posterReserve()
    {
        static constinit thread_local Reserve reserve;
        static thread_local ReserveRelease release{reserve};
        (void)release;
        return reserve;
    }

    // A spare segment or a new one; null when memory ran out.
    Segment *takeSpare()
    {
        // A look without the lock first: while the consumer lags behind the
        // stack stays empty and posters must not queue up on its lock.
        if (spareCount.load(std::memory_order_relaxed) != 0) {
            std::lock_guard<std::mutex> lock(spareMutex);
            if (Segment *segment = spareTop) {
                spareTop = segment->retiredNext;
                spareCount.store(spareCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
                return segment;
            }
        }
        return newSegment();
    }

    void giveSpare(Segment *segment)
    {
        {
            std::lock_guard<std::mutex> lock(spareMutex);
            const int count = spareCount.load(std::memory_order_relaxed);
            if (count < SPARE_SEGMENTS) {
                segment->retiredNext = spareTop;
                spareTop = segment;
                spareCount.store(count + 1, std::memory_order_relaxed);
                return;
            }
        }
        freeSegment(segment);
    }

    static void pause(int spin)
    {
        if (spin >= 100)
            std::this_thread::yield(); // the thread waited for may have been preempted
    }

    // The segment holding ticket's slot. Every segment from the hint read
    // here to that one stays allocated until this post is published.
    Segment *segmentOf(uint64_t ticket, Reserve &reserve)
    {
        Segment *const start = hint.load(std::memory_order_seq_cst);
        Segment *segment = start;
        if (ticket < segment->first) {
            do
                segment = segment->previous;
            while (ticket < segment->first);
            return segment;
        }
        while (ticket - segment->first >= SLOTS)
            segment = following(segment, ticket, reserve);
        if (segment != start) {
            // Forward only: a failure means another poster moved it meanwhile.
            Segment *expected = start;
            if (hint.compare_exchange_strong(expected, segment, std::memory_order_seq_cst))
                notePassed(start, segment);
        }
        return segment;
    }

    // Records, in each segment from `from` up to (not including) `to`, the
    // ticket count read just after the hint was moved from one to the other:
    // only posters holding a ticket below it can still walk through them.
    // The caller's walk keeps them allocated (its ticket is below the count
    // and not yet published, or it is the consumer, which retires them).
    void notePassed(Segment *from, Segment *to)
    {
        const uint64_t count = tickets.load(std::memory_order_seq_cst);
        for (Segment *segment = to->previous; ; segment = segment->previous) {
            segment->retireAfter.store(count, std::memory_order_release);
            if (segment == from)
                return;
        }
    }

    // The segment after segment, linked in here when it is still missing.
    Segment *following(Segment *segment, uint64_t ticket, Reserve &reserve)
    {
        Segment *next = segment->next.load(std::memory_order_acquire);
        // The one after segment holds this post's own slot: the reserve may
        // go into it. Segments before that are linked in by their own
        // posters when no memory is left here.
        const bool own = ticket - segment->first < 2 * uint64_t(SLOTS);
        for (int spin = 0; next == nullptr; ++spin) {
            Segment *fresh = takeSpare();
            if (fresh == nullptr && own)
                fresh = std::exchange(reserve.segment, nullptr);
            if (fresh == nullptr) {
                pause(spin);
                next = segment->next.load(std::memory_order_acquire);
                continue;
            }
            fresh->prepare(segment->first + SLOTS, segment);
            if (segment->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
                return fresh;
            if (reserve.segment == nullptr)
                reserve.segment = fresh;
            else
                giveSpare(fresh);
        }
        return next;
    }

    // Consumer: the next published record, or null when every ticket taken
    // so far was handed over. Waits for a ticket taken and not yet published:
    // that poster's wake-up may have found the trigger still set, so this
    // look may be the only one that sees its record. The ticket counter is
    // read seq_cst, like the trigger's flag, for that reason. Once head's
    // ticket is known to be taken, only its slot is looked at: every look at
    // the counter pulls the line that the posters' fetch_add needs.
    const Message *nextPublished()
    {
        bool claimed = false; // head's ticket is known to be taken
        for (int spin = 0;; ++spin) {
            if (head - current->first == SLOTS) {
                Segment *next = current->next.load(std::memory_order_acquire);
                if (next == nullptr) {
                    if (!claimed && !(claimed = headTaken()))
                        return nullptr;
                    pause(spin);
                    continue;
                }
                moveTo(next);
            }
            const std::size_t index = std::size_t(head - current->first);
            typename Segment::Slot &slot = current->slots[index];
            const uint32_t stamp = std::atomic_ref<uint32_t>(slot.stamp).load(std::memory_order_acquire);
            if ((stamp & ~TAIL_WRITTEN) == currentEpoch) {
                ++head;
                return unpack(slot, current->tails[index], (stamp & TAIL_WRITTEN) != 0);
            }
            if (!claimed && !(claimed = headTaken()))
                return nullptr;
            pause(spin);
        }
    }

    // Consumer: the published record of slot and tail, put together in
    // handedOut (valid until the next one).
    const Message *unpack(const typename Segment::Slot &slot, const typename Segment::Tail &tail, bool tailWritten)
    {
        handedOut.size = slot.size;
        handedOut.version = MESSAGE_VERSION; // the stamp stays in the slot
        std::memcpy(&handedOut.payloadSize, slot.rest, sizeof slot.rest);
        auto *handedOutTail = reinterpret_cast<unsigned char *>(&handedOut) + HEAD_BYTES;
        if (tailWritten)
            std::memcpy(handedOutTail, tail.bytes, TAIL_BYTES);
        else if (handedOutTailWritten)
            std::memset(handedOutTail, 0, TAIL_BYTES);
        handedOutTailWritten = tailWritten;
        return &handedOut;
    }

    // Consumer: whether a poster has taken head's ticket.
    bool headTaken() const { return tickets.load(std::memory_order_seq_cst) != head; }

    // Consumer: steps into next; the segment left behind waits for its
    // retirement.
    void moveTo(Segment *next)
    {
        Segment *left = current;
        left->retiredNext = nullptr;
        if (pendingLast != nullptr)
            pendingLast->retiredNext = left;
        else
            pendingFirst = left;
        pendingLast = left;
        current = next;
        currentEpoch = next->epoch;
        // Move a lagging hint up to here (posters only move it forward), so
        // that no poster reads it short of the segment left behind from now on.
        Segment *seen = hint.load(std::memory_order_seq_cst);
        while (seen->first < next->first) {
            if (hint.compare_exchange_weak(seen, next, std::memory_order_seq_cst)) {
                notePassed(seen, next);
                break;
            }
        }
        retireSafeSegments();
    }

    // Consumer: retires, oldest first, the segments walked past that no
    // poster can touch any more (see the top of this file).
    void retireSafeSegments()
    {
        while (Segment *segment = pendingFirst) {
            if (head < segment->retireAfter.load(std::memory_order_acquire))
                return;
            pendingFirst = segment->retiredNext;
            if (pendingFirst == nullptr)
                pendingLast = nullptr;
            giveSpare(segment);
        }
    }

    alignas(64) std::atomic<uint64_t> tickets{0}; // the next ticket to take
    alignas(64) std::atomic<Segment *> hint{nullptr};
    // Consumer only.
    alignas(64) uint64_t head = 0; // the next ticket to hand over
    Segment *current = nullptr;    // the segment holding head's slot (or the one before)
    uint32_t currentEpoch = 0;
    Segment *pendingFirst = nullptr; // walked past, not yet retired, oldest first
    Segment *pendingLast = nullptr;
    Message handedOut{};               // the record handed out last
    bool handedOutTailWritten = false; // its tail is not all zeros
    // The spare stack, linked through retiredNext.
    alignas(64) std::mutex spareMutex; // guards spareTop; spareCount is written under it
    Segment *spareTop = nullptr;
    std::atomic<int> spareCount{0};
};

using MessageQueue = SlotQueue<128>;
