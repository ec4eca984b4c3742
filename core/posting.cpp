// posting.cpp - postMessage: the one entry through which anything reaches the bus.
#include "core/core.h"

int32_t Core::postMessage(const Message *, PostResult *result)
{
    result->status = POST_OK; // placeholder until routing lands
    return 0;
}
