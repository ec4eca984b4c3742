// notify.cpp - what the server tells the service manager that runs it.
#include "service/notify.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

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

void notifyReloading()
{
    // The clock newer service managers match the reload up with.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[64];
    std::snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%" PRId64,
                  int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    send(text);
}

void notifyReloaded(const std::string &status)
{
    send("READY=1\nSTATUS=" + status);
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
