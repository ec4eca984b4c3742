// watchdog_ping.cpp - when the supervision thread pings the service watchdog.
#include "service/watchdog_ping.h"

bool WatchdogPing::due(int64_t nowMs, int64_t insideCallMs)
{
    if (!enabled)
        return false;
    holding = insideCallMs > halfMs;
    if (holding)
        return false;
    if (pinged && nowMs - lastPingMs < halfMs)
        return false;
    pinged = true;
    lastPingMs = nowMs;
    return true;
}
