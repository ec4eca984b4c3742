// notify.cpp - what the server tells the service manager that runs it.
#include "service/notify.h"

#include <cinttypes>
#include <cstdio>

#include <systemd/sd-daemon.h>

namespace service {

namespace {

// NOTIFY_SOCKET stays in the environment (0): the supervision and stop
// threads notify long after start-up, and unsetting a variable while other
// threads may read the environment is not safe.
void send(const std::string &text)
{
    (void)sd_notify(0, text.c_str());
}

} // namespace

void notifyReady()
{
    send("READY=1");
}

void notifyStatus(const std::string &status)
{
    send("STATUS=" + status);
}

void notifyStopping()
{
    send("STOPPING=1\nSTATUS=stopping");
}

void notifyExtendTimeout(std::chrono::microseconds more)
{
    char text[48];
    std::snprintf(text, sizeof text, "EXTEND_TIMEOUT_USEC=%" PRId64, int64_t(more.count()));
    send(text);
}

void notifyWatchdog()
{
    send("WATCHDOG=1");
}

std::chrono::microseconds watchdogInterval()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(int64_t(usec));
}

} // namespace service
