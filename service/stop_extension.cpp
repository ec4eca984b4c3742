// stop_extension.cpp - when a long stop asks the service manager for more time.
#include "service/stop_extension.h"

#include <algorithm>

bool StopExtension::due(int64_t nowMs, uint64_t progress)
{
    if (limitMs >= 0 && nowMs >= limitMs)
        return false;
    // After a request at 5000 with count 7, count 8 is refused at 5900 but granted at 6000: a
    // refusal leaves the marks as they were.
    if (asked && (progress == progressAsked || nowMs - lastRequestMs < REQUEST_EVERY_MS))
        return false;
    asked = true;
    lastRequestMs = nowMs;
    progressAsked = progress;
    return true;
}

std::chrono::microseconds StopExtension::askFor(int64_t nowMs) const
{
    const std::chrono::microseconds full = EXTEND_BY;
    if (limitMs < 0)
        return full;
    // With limitMs 12000, nowMs 9000 gives 3 s instead of 10; past the limit it gives zero, not a
    // negative time.
    return std::min(full, std::chrono::microseconds(std::max<int64_t>(0, limitMs - nowMs) * 1000));
}
