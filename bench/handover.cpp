// handover.cpp - frames moved without a copy: the bus's adopted and external
// posts beside ZeroMQ's zero-copy messages, the bus's copying post and
// memcpy, at 64 KiB, 1 MiB and 4 MiB.
//
// Every zero-copy contender takes a fresh buffer of the payload's size for
// each message, as a producer that fills one per frame does, and lets the
// receiving side give it back: the bus's adopt takes it from
// zelkserver_payload_alloc and frees it after delivery, its external post
// takes it from malloc and frees it in the release, ZeroMQ frees it in the
// free function of zmq_msg_init_data. The buffers are not written (the
// producer writes a frame whichever way it travels); memcpy is the cost of
// copying each frame once.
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

class ExternalLane : public Lane {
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

// A contender that posts through other lanes into another's receivers.
class OtherLanes : public Contender {
public:
    OtherLanes(Contender &receivers, std::string label, std::function<std::unique_ptr<Lane>()> lanes)
        : receivers(receivers), label(std::move(label)), lanes(std::move(lanes))
    {
    }
    std::string name() const override { return label; }
    std::unique_ptr<Lane> openLane() override { return lanes(); }
    SinkState &sink(int index) override { return receivers.sink(index); }
    void setSubscribers(int subscribers) override { receivers.setSubscribers(subscribers); }
    uint32_t sourceId() const override { return receivers.sourceId(); }
    bool pinDelivery(int cpu) override { return receivers.pinDelivery(cpu); }

private:
    Contender &receivers;
    std::string label;
    std::function<std::unique_ptr<Lane>()> lanes;
};

} // namespace

std::unique_ptr<Contender> handoverContender(BusContender &bus, const std::string &way)
{
    if (way == "adopt")
        return std::make_unique<OtherLanes>(bus, "bus adopt", [] { return std::make_unique<AdoptLane>(); });
    if (way == "external")
        return std::make_unique<OtherLanes>(bus, "bus external", [] { return std::make_unique<ExternalLane>(); });
    return nullptr;
}

void runHandover(Contenders &all, const Counts &counts, Results &results)
{
    if (!all.bus.running())
        all.bus.start();
    const std::unique_ptr<Contender> adopt = handoverContender(all.bus, "adopt");
    const std::unique_ptr<Contender> external = handoverContender(all.bus, "external");
    OtherLanes zmqZeroCopy(all.zmq, "zmq zero-copy", [&all] { return all.zmq.openZeroCopyLane(); });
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
            for (Contender *contender : std::initializer_list<Contender *>{adopt.get(), external.get(), &zmqZeroCopy})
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
