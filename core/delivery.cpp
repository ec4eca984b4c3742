// delivery.cpp - the delivery thread and deliverQueued.
//
// One thread hands every queued message, in queue order, to its receivers in
// table order: IOCTL operation 2 to every plugin but the source when the
// message asks for it, else IOCTL operation 3 when it asks for that, else
// Write to the plugins whose masks match and that accept Write. The payload
// is freed when its last holder lets go.
#include "core/delivery.h"

#include <cstddef>
#include <cstring>

#include "core/core.h"

namespace {

enum class Delivery { None, IoctlOthers, IoctlAll, Write };

Delivery deliveryFor(const PluginEntry &row, const Message &message, uint32_t m)
{
    if ((message.flags & FLAG_IOCTL_OTHERS) && row.info.id != message.sourceId)
        return Delivery::IoctlOthers;
    if (message.flags & FLAG_IOCTL_ALL)
        return Delivery::IoctlAll;
    if (row.info.acceptsWrite != 0 && messageMatchesMasks(message.flags, m, row.info.masks))
        return Delivery::Write;
    return Delivery::None;
}

// Calls Write and returns the plugin's retain answer.
uint32_t callWrite(const PluginEntry &row, const Message &message)
{
    WriteRequest request;
    std::memset(&request, 0, offsetof(WriteRequest, payloadSize));
    request.size = sizeof request;
    request.version = PLUGIN_BLOCK_VERSION;
    // The message body from payloadSize on travels unchanged.
    std::memcpy(&request.payloadSize, &message.payloadSize,
                sizeof(Message) - offsetof(Message, payloadSize));
    WriteResponse response{};
    response.size = sizeof response;
    response.version = PLUGIN_BLOCK_VERSION;
    row.entry<WriteFunction>(ENTRY_WRITE)(&request, &response);
    return response.retain;
}

// Calls IOCTL with operation 2 or 3 and returns the plugin's retain answer.
uint32_t callIoctl(const PluginEntry &row, const Message &message, uint32_t operation)
{
    IoctlRequest request{};
    request.size = sizeof request;
    request.version = PLUGIN_BLOCK_VERSION;
    request.operation = operation;
    request.argumentSize = sizeof(IoctlRequest) - offsetof(IoctlRequest, argumentSize);
    request.argumentVersion = PLUGIN_BLOCK_VERSION;
    request.payloadSize = message.payloadSize;
    request.payload = message.payload;
    IoctlResponse response{};
    response.size = sizeof response;
    response.version = PLUGIN_BLOCK_VERSION;
    response.operation = operation;
    response.resultSize = IOCTL_RESULT_SIZE;
    response.resultVersion = PLUGIN_BLOCK_VERSION;
    row.entry<IoctlFunction>(ENTRY_IOCTL)(&request, &response);
    return response.retain;
}

} // namespace

void EventHandlerThread::execute()
{
    while (!signalled()) {
        core->queueTrigger.wait();
        core->deliverQueued();
    }
}

void Core::deliverQueued()
{
    // Everything queued is taken at once and delivered oldest first; what is
    // posted meanwhile (also from inside the calls) is taken by the next
    // round, so queue order is kept.
    while (messageQueue.takeAll([this](const Message &message) { deliverOne(message); })) {
    }
}

void Core::deliverOne(const Message &message)
{
    const uint32_t m = deliveryMatchValue(message.type);
    const uint64_t sequence = statistics.deliveredCount();
    holders.beginDelivery(message.payload, message.payloadSize);
    const std::size_t count = plugins.size();
    for (std::size_t index = 0; index < count; ++index) {
        PluginEntry &row = plugins[index];
        if (!row.hasLibrary())
            continue;
        const Delivery how = deliveryFor(row, message, m);
        const EntryPoint entry = how == Delivery::Write ? ENTRY_WRITE : ENTRY_IOCTL;
        // An entry point the plugin does not export is not called; that
        // answers as an all-zero response would, so nothing is kept.
        if (how == Delivery::None || !row.exports(entry))
            continue;
        holders.beginCall(row.info.id);
        currentCall.enter(index, entry, sequence);
        uint32_t retain;
        if (how == Delivery::Write)
            retain = callWrite(row, message);
        else
            retain = callIoctl(row, message,
                               how == Delivery::IoctlOthers ? IOCTL_DELIVER_OTHERS : IOCTL_DELIVER_ALL);
        currentCall.leave();
        row.statistics.countCall(how == Delivery::Write);
        holders.endCall(retain != 0);
    }
    statistics.countDelivered();
    if (holders.endDelivery()) {
        // The waiter first: once freed, the address may come back at once as
        // the bus copy of another reply.
        // Only a message with a request ID can be a reply in flight.
        if (message.requestId != 0)
            replyWaiters.releaseReply(message.requestId, message.payload);
        payloadHeap.release(message.payload);
    }
}
