// delivery.cpp - the delivery thread and deliverQueued.
#include "core/delivery.h"

#include "core/core.h"

void EventHandlerThread::execute()
{
}

void Core::deliverQueued()
{
}
