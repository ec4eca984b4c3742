// stop_extension.cpp - when a long stop asks the service manager for more time.
#include "service/stop_extension.h"

bool StopExtension::due(int64_t nowMs, uint64_t progress)
{
    if (asked && (progress == progressAsked || nowMs - lastRequestMs < REQUEST_EVERY_MS))
        return false;
    asked = true;
    lastRequestMs = nowMs;
    progressAsked = progress;
    return true;
}
