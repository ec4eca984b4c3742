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
#include <new>

#include "core/bus.h"
#include "memory/medium_block_pool.h"
#include "threads/call_record.h"
#include "pluginhost/plugin_call.h"

namespace {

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

// Calls Write and returns the plugin's retain answer (0 when Write threw).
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
    callPlugin(row, ENTRY_WRITE, &request, &response);
    return response.retain;
}

// Calls IOCTL with operation 2 or 3 and returns the plugin's retain answer (0
// when IOCTL threw).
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
    callPlugin(row, ENTRY_IOCTL, &request, &response);
    return response.retain;
}

// Calls visit(row index, how) for each plugin that receives message, in
// table order.
template <class Visit> void forEachReceiver(PluginTable &plugins, const Message &message, uint32_t m, Visit &&visit)
{
    const std::size_t count = plugins.size();
    for (std::size_t index = 0; index < count; ++index) {
        const PluginEntry &row = plugins[index];
        if (!row.hasLibrary())
            continue;
        const Delivery how = deliveryFor(row, message, m);
        const EntryPoint entry = how == Delivery::Write ? ENTRY_WRITE : ENTRY_IOCTL;
        // An entry point the plugin does not export is not called; that
        // answers as an all-zero response would, so nothing is kept.
        if (how == Delivery::None || !row.exports(entry))
            continue;
        visit(index, how);
    }
}

} // namespace

void EventHandlerThread::execute()
{
    crash::setThreadRole(crash::ThreadRole::Delivery);
    while (!signalled()) {
        bus.waitForPosts();
        bus.deliverQueued();
    }
}

void Bus::deliverQueued()
{
    // Everything queued is taken at once and delivered oldest first; what is
    // posted meanwhile (also from inside the calls) is taken by the next
    // round, so queue order is kept. The medium copies released in the
    // round go back to their posting threads in groups, the last of them
    // when the queue is found empty.
    const medium_blocks::ReturnBatch returns;
    deliveryRoute.valid = false;
    while (messageQueue.takeAll([this](const Message &message) {
        if (dropping.load(std::memory_order_acquire))
            dropOne(message);
        else
            deliverOne(message);
    })) {
    }
}

void Bus::dropOne(const Message &message)
{
    // Never delivered, so never held: the copy goes back at once, and a
    // reply's turn passes to the next (which the closed bus refuses).
    if (message.requestId != 0)
        replyWaiters.releaseReply(message.requestId, message.payload);
    payloadHeap.release(message.payload);
    counters.countDrained();
    dropped.fetch_add(1, std::memory_order_relaxed);
}

// The receivers of message: the latest route when it is for the same kind of
// message, else a new one. Null when there was no memory for the route.
const DeliveryRoute *Bus::routeFor(const Message &message, uint32_t m)
{
    DeliveryRoute &route = deliveryRoute;
    const uint32_t source = (message.flags & FLAG_IOCTL_OTHERS) ? message.sourceId : 0;
    if (route.valid && route.flags == message.flags && route.matchValue == m && route.source == source)
        return &route;
    route.valid = false;
    route.receivers.clear();
    try {
        route.receivers.reserve(plugins.size());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    forEachReceiver(plugins, message, m, [&](std::size_t index, Delivery how) {
        route.receivers.push_back({uint32_t(index), how}); // within the capacity reserved
    });
    route.flags = message.flags;
    route.matchValue = m;
    route.source = source;
    route.valid = true;
    return &route;
}

void Bus::deliverTo(std::size_t index, Delivery how, const Message &message, uint64_t sequence)
{
    PluginEntry &row = plugins[index];
    holders.beginCall(row.info.id);
    inCall.enter(index, how == Delivery::Write ? ENTRY_WRITE : ENTRY_IOCTL, sequence);
    uint32_t retain;
    if (how == Delivery::Write)
        retain = callWrite(row, message);
    else
        retain = callIoctl(row, message, how == Delivery::IoctlOthers ? IOCTL_DELIVER_OTHERS : IOCTL_DELIVER_ALL);
    inCall.leave();
    row.statistics->countCall(how == Delivery::Write);
    holders.endCall(retain != 0);
}

void Bus::deliverOne(const Message &message)
{
    const uint32_t m = deliveryMatchValue(message.type);
    const uint64_t sequence = counters.deliveredCount();
    payloadHeap.prefetchExternal(message.payload);
    holders.beginDelivery(message.payload, message.payloadSize);
    if (const DeliveryRoute *route = routeFor(message, m)) {
        for (const DeliveryRoute::Receiver &receiver : route->receivers)
            deliverTo(receiver.row, receiver.how, message, sequence);
    } else {
        forEachReceiver(plugins, message, m,
                        [&](std::size_t index, Delivery how) { deliverTo(index, how, message, sequence); });
    }
    // The source's row before the delivered count: whoever sees the queue
    // empty by that count finds every delivered message in its row.
    board.countPostedSourcedBy(message.sourceId);
    counters.countDelivered();
    if (holders.endDelivery()) {
        // The waiter first: once freed, the address may come back at once as
        // the bus copy of another reply.
        // Only a message with a request ID can be a reply in flight.
        if (message.requestId != 0)
            replyWaiters.releaseReply(message.requestId, message.payload);
        payloadHeap.release(message.payload);
    }
}
