// watchdog_ping.h - when the supervision thread pings the service watchdog.
//
// The ping stands for the health of the bus, so it comes from the
// supervision thread's own cycle and only while the bus is alive: every
// interval/2, except while the delivery thread has been inside one plugin
// call (a Write or an IOCTL) for longer than interval/2. A bus held up that
// long gets no ping, and the service manager restarts the server once the
// interval has passed without one; the hang watchdog's log lines have named
// the plugin by then. Pings resume as soon as the call returns. Times are
// milliseconds of one monotonic clock, given by the caller.
#pragma once

#include <chrono>
#include <cstdint>

class WatchdogPing {
public:
    // intervalMs 0: no watchdog, never due. Below 2 ms half the interval is
    // 0: a ping at every cycle.
    explicit WatchdogPing(int64_t intervalMs) : halfMs(intervalMs / 2), enabled(intervalMs > 0) {}
    // The interval the service manager gave, rounded up to whole
    // milliseconds: 1 us is a watchdog too (pinged every cycle), never "off".
    static WatchdogPing forInterval(std::chrono::microseconds interval)
    {
        return WatchdogPing(std::chrono::ceil<std::chrono::milliseconds>(interval).count());
    }

    // One supervision cycle at nowMs; insideCallMs is how long the delivery
    // thread has been inside its current plugin call (0 when it is in none).
    // True when a ping is to be sent now.
    bool due(int64_t nowMs, int64_t insideCallMs);
    // The bus is held up: the last cycle withheld the ping for that reason.
    bool withheld() const { return holding; }

private:
    int64_t halfMs;
    bool enabled;
    bool pinged = false;
    bool holding = false;
    int64_t lastPingMs = 0;
};
