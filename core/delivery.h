// delivery.h - the one thread that hands queued messages to the plugins.
#pragma once

#include <cstdint>
#include <vector>

#include "threads/thread.h"

class Core;

// How one plugin row receives a message.
enum class Delivery : uint8_t { None, IoctlOthers, IoctlAll, Write };

// The receivers of the latest kind of message delivered, in table order: the
// delivery thread works them out once for a run of messages with the same
// flags, match value and (where IOCTL operation 2 depends on it) source, and
// walks only them for each. Valid for one deliverQueued call: the table does
// not change while messages are delivered.
struct DeliveryRoute {
    struct Receiver {
        uint32_t row;
        Delivery how;
    };
    bool valid = false;
    uint32_t flags = 0;
    uint32_t matchValue = 0;
    uint32_t source = 0; // only with FLAG_IOCTL_OTHERS; 0 otherwise
    std::vector<Receiver> receivers;
};

class EventHandlerThread : public zelk::Thread {
public:
    explicit EventHandlerThread(Core *core) : zelk::Thread(false), core(core) { setName("zelk delivery"); }
    ~EventHandlerThread() override { waitfor(); }

protected:
    // Until signalled: wait on the queue trigger, then deliver everything queued.
    void execute() override;

private:
    Core *core;
};
