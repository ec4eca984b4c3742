// contender.h - what the harness needs from the bus and from each reference:
// lanes to post through (one per posting thread) and the receivers' sinks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zelkserver/message.h>
#include "sink.h"

namespace bench {

constexpr int MAX_SUBSCRIBERS = 4;

// Flags of data messages: the bus routes FLAG_MASK2 to one subscriber and
// FLAG_MASK3 to four; the references deliver to as many sinks as the run has.
inline uint32_t subscriberFlags(int subscribers)
{
    return subscribers == 1 ? FLAG_MASK2 : FLAG_MASK3;
}

// One posting thread's way in. Returns the post status (POST_OK = 0).
class Lane {
public:
    virtual ~Lane() = default;
    virtual int32_t post(const Message &message) = 0;
};

class Contender {
public:
    virtual ~Contender() = default;
    virtual std::string name() const = 0;
    // Opened on the driving thread, then used by exactly one thread.
    virtual std::unique_ptr<Lane> openLane() = 0;
    virtual SinkState &sink(int index) = 0;
    // How many sinks each message reaches (the bus decides by flags instead).
    virtual void setSubscribers(int) {}
    // Source ID that data messages carry.
    virtual uint32_t sourceId() const { return 0x00B00001u; }
    // Pins the delivering thread (the consumer) to cpu; false when refused.
    virtual bool pinDelivery(int cpu) = 0;
};

} // namespace bench
