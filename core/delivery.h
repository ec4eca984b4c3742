// delivery.h - the one thread that hands queued messages to the plugins.
#pragma once

#include "threads/thread.h"

class Bus;

class EventHandlerThread : public zelk::Thread {
public:
    explicit EventHandlerThread(Bus &bus) : zelk::Thread(false), bus(bus) { setName("zelk delivery"); }
    ~EventHandlerThread() override { waitfor(); }

protected:
    // Until signalled: wait on the queue trigger, then deliver everything queued.
    void execute() override;

private:
    Bus &bus;
};
