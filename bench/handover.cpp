// handover.cpp - frames moved without a copy: the bus's adopted and external
// posts beside ZeroMQ's zero-copy messages, the bus's copying post and
// memcpy, at 64 KiB, 1 MiB and 4 MiB.
//
// The adopted post takes a fresh buffer of the payload's size for each
// message from zelkserver_payload_alloc, and the bus frees it after
// delivery; ZeroMQ's zero-copy contender beside it takes one from malloc
// and frees it in the free function of zmq_msg_init_data. The external post
// takes its buffers from a fixed ring per poster, as a capture device's
// (buffer_ring.h), and its release gives them back; ZeroMQ's ring contender
// does the same with the same rings and release. (The external post with a
// malloc per message, freed in the release, is still there for a profile:
// --handover external-malloc.) The buffers are not written (the producer
// writes a frame whichever way it travels); memcpy is the cost of copying
// each frame once.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <zelkserver/zero_copy.h>

#include "scenarios.h"

namespace bench {

namespace {

const std::string HANDOVER = "9. zero-copy posts (1 subscriber)";

// The message with a fresh buffer of its payload's size in place.
Message withBuffer(const Message &message, void *buffer)
{
    Message handed = message;
    handed.payload = buffer;
    return handed;
}

class AdoptLane : public Lane {
public:
    int32_t post(const Message &message) override
    {
        void *buffer = zelkserver_payload_alloc(message.payloadSize);
        if (buffer == nullptr)
            return POST_NO_MEMORY;
        const Message handed = withBuffer(message, buffer);
        PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 12345};
        zelkserver_post_adopt(&handed, &result);
        if (result.status != POST_OK)
            zelkserver_payload_free(buffer);
        return result.status;
    }
};

// Each buffer from malloc, freed by the release.
class ExternalMallocLane : public Lane {
public:
    int32_t post(const Message &message) override
    {
        void *buffer = std::malloc(message.payloadSize);
        if (buffer == nullptr)
            return POST_NO_MEMORY;
        const Message handed = withBuffer(message, buffer);
        PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 12345};
        zelkserver_post_external(&handed, &result, &std::free, buffer);
        if (result.status != POST_OK)
            std::free(buffer);
        return result.status;
    }
};

// Each buffer the next of the lane's ring; the release gives it back.
class ExternalRingLane : public Lane {
public:
    explicit ExternalRingLane(RingPool &rings) : ring(rings) {}
    int32_t post(const Message &message) override
    {
        const BufferRing::Taken buffer = ring->take(message.payloadSize);
        if (buffer.data == nullptr)
            return POST_NO_MEMORY;
        const Message handed = withBuffer(message, buffer.data);
        PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 12345};
        zelkserver_post_external(&handed, &result, &BufferRing::giveBack, buffer.release);
        if (result.status != POST_OK)
            BufferRing::putBack(buffer);
        return result.status;
    }

private:
    RingPool::Loan ring;
};

// A contender that posts through other lanes into another's receivers; the
// lanes may borrow rings of buffers from its pool (which outlives them).
class OtherLanes : public Contender {
public:
    using Lanes = std::function<std::unique_ptr<Lane>(RingPool &)>;
    OtherLanes(Contender &receivers, std::string label, Lanes lanes)
        : receivers(receivers), label(std::move(label)), lanes(std::move(lanes))
    {
    }
    std::string name() const override { return label; }
    std::unique_ptr<Lane> openLane() override { return lanes(rings); }
    SinkState &sink(int index) override { return receivers.sink(index); }
    void setSubscribers(int subscribers) override { receivers.setSubscribers(subscribers); }
    uint32_t sourceId() const override { return receivers.sourceId(); }
    bool pinDelivery(int cpu) override { return receivers.pinDelivery(cpu); }

private:
    RingPool rings;
    Contender &receivers;
    std::string label;
    Lanes lanes;
};

} // namespace

std::unique_ptr<Contender> handoverContender(BusContender &bus, const std::string &way)
{
    if (way == "adopt")
        return std::make_unique<OtherLanes>(bus, "bus adopt", [](RingPool &) { return std::make_unique<AdoptLane>(); });
    if (way == "external")
        return std::make_unique<OtherLanes>(bus, "bus external",
                                            [](RingPool &rings) { return std::make_unique<ExternalRingLane>(rings); });
    if (way == "external-malloc")
        return std::make_unique<OtherLanes>(bus, "bus external",
                                            [](RingPool &) { return std::make_unique<ExternalMallocLane>(); });
    return nullptr;
}

void runHandover(Contenders &all, const Counts &counts, Results &results)
{
    if (!all.bus.running())
        all.bus.start();
    const std::unique_ptr<Contender> adopt = handoverContender(all.bus, "adopt");
    const std::unique_ptr<Contender> external = handoverContender(all.bus, "external");
    OtherLanes zmqZeroCopy(all.zmq, "zmq zero-copy", [&all](RingPool &) { return all.zmq.openZeroCopyLane(); });
    OtherLanes zmqZeroCopyRing(all.zmq, "zmq zero-copy ring",
                               [&all](RingPool &) { return all.zmq.openZeroCopyRingLane(); });
    for (uint32_t size : counts.handoverSizes)
        for (int posters : {1, 4}) {
            // Copies cost by the byte, moves by the message: a zero-copy
            // contender gets at least a 64 KiB row's count at every size, so
            // that a run lasts long enough to measure (at a million moves a
            // second the copies' 750 messages of 4 MiB take less than a
            // thread's start and a wake-up of the receiver).
            RunSpec copied = counts.plan();
            copied.payloadSize = size;
            copied.posters = posters;
            copied.messages = counts.messagesFor(size) / (size > 1048576 ? 4 : 1);
            RunSpec moved = copied;
            moved.messages = std::max(copied.messages, counts.mediumMessages);
            struct Entry {
                std::string name;
                uint64_t messages;
                std::function<RunOutcome()> run;
            };
            std::vector<Entry> entries;
            for (Contender *contender : std::initializer_list<Contender *>{adopt.get(), external.get(), &zmqZeroCopy,
                                                                                   &zmqZeroCopyRing})
                entries.push_back({contender->name(), moved.messages, [contender, moved] { return runMessages(*contender, moved); }});
            entries.push_back({all.bus.name(), copied.messages, [&all, copied] { return runMessages(all.bus, copied); }});
            entries.push_back({"memcpy", copied.messages, [copied] { return runMemcpy(copied); }});
            const std::string config = caseName(size, posters, 1);
            for (int rep = 0; rep < counts.repetitions; ++rep)
                for (size_t i = 0; i < entries.size(); ++i) {
                    const Entry &entry = entries[(i + size_t(rep)) % entries.size()];
                    const RunOutcome outcome = entry.run();
                    if (!outcome.ok) {
                        results.addFailure(HANDOVER + " / " + config + " / " + entry.name + ": " + outcome.error);
                        continue;
                    }
                    const double rate = double(entry.messages) / outcome.seconds;
                    results.add(HANDOVER, config, entry.name, "messages/s", rate);
                    results.add(HANDOVER, config, entry.name, "bytes/s", rate * size);
                }
        }
}

} // namespace bench
