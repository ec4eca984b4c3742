// delivery.h - the one thread that hands queued messages to the plugins.
#pragma once

#include "threads/thread.h"

class Core;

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
