// call_thread.cpp - one plugin call on a self-deleting thread, and its launchers.
#include "pluginhost/call_thread.h"

#include "threads/call_record.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <wx/log.h>

#include "pluginhost/plugin_call.h"

namespace {

// Where a request block carries a payload that the call thread copies: Read
// and Write at their payload field, IOCTL only for operation 2.
struct PayloadSlot {
    void **pointer = nullptr;
    uint32_t size = 0;
};

PayloadSlot payloadSlot(RequestEnvelope &request)
{
    switch (request.entry) {
    case ENTRY_READ:
        return {&request.block.read.payload, request.block.read.payloadSize};
    case ENTRY_WRITE:
        return {&request.block.write.payload, request.block.write.payloadSize};
    case ENTRY_IOCTL:
        if (request.block.ioctl.operation == IOCTL_DELIVER_OTHERS)
            return {&request.block.ioctl.payload, request.block.ioctl.payloadSize};
        return {};
    default:
        return {};
    }
}

// A row not loaded by a core has no heap: its copies are plain heap blocks.
// Either way a copy goes back the way it came.
void *copyPayload(PayloadHeap *heap, const void *source, std::size_t size)
{
    if (heap != nullptr)
        return heap->copy(source, size);
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr && size != 0)
        std::memcpy(block, source, size);
    return block;
}

void freePayload(PayloadHeap *heap, void *block)
{
    if (heap != nullptr)
        heap->release(block);
    else
        std::free(block);
}

// Lowers the running count: the call is over.
void endCall(CallGate &gate)
{
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (--gate.running == 0)
        gate.idle.notify_all();
}

// Raises the running count unless the row is being unloaded; hands back the
// heap the copy is to come from.
bool beginCall(PluginEntry &row, std::shared_ptr<PayloadHeap> &heap)
{
    std::lock_guard<std::mutex> lock(row.calls->mutex);
    if (row.unloading.load(std::memory_order_acquire))
        return false;
    ++row.calls->running;
    heap = row.calls->heap;
    return true;
}

// Makes the private payload copy, creates the thread and starts it. A call
// that cannot be set up is skipped with an error naming the plugin: a burst of
// requests must never end the server.
void launch(PluginEntry &row, EntryPoint entry, RequestEnvelope &request,
            const ResponseEnvelope &response, const void **record)
{
    if (!row.exports(entry))
        return;
    std::shared_ptr<PayloadHeap> heap;
    if (!beginCall(row, heap))
        return;
    CallGate &gate = *row.calls;

    void *copy = nullptr;
    PayloadSlot slot = payloadSlot(request);
    if (slot.pointer != nullptr && *slot.pointer != nullptr) {
        copy = copyPayload(heap.get(), *slot.pointer, slot.size);
        if (copy == nullptr) {
            endCall(gate);
            wxLogError("plugin %s: %s call skipped, no memory for its payload copy",
                       row.fileName, ENTRY_POINT_NAMES[entry]);
            return;
        }
        *slot.pointer = copy;
    }

    PluginThread *thread = new (std::nothrow)
        PluginThread(row, entry, request, response, heap, copy);
    if (thread != nullptr) {
        if (record != nullptr)
            *record = thread; // recorded before the start, as it may be gone after
        // Named by the plugin's file name without ".so".
        thread->setName(row.fileName.BeforeLast('.').utf8_str());
        if (thread->tryStart()) {
            if (entry == ENTRY_READ)
                (*row.statistics)[PluginCounter::reads].fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (record != nullptr)
            *record = nullptr;
        delete thread;
    }
    freePayload(heap.get(), copy);
    endCall(gate);
    wxLogError("plugin %s: %s call skipped, its thread could not be started", row.fileName,
               ENTRY_POINT_NAMES[entry]);
}

} // namespace

PluginThread::PluginThread(const PluginEntry &row, EntryPoint entry, const RequestEnvelope &request,
                           const ResponseEnvelope &response, std::shared_ptr<PayloadHeap> heap,
                           void *payloadCopy)
    : zelk::Thread(true), entry(row.entryPoints[entry]), fileName(row.fileName), pluginId(row.info.id),
      request(request), response(response), gate(row.calls), heap(std::move(heap)), payloadCopy(payloadCopy)
{
}

void PluginThread::execute()
{
    crash::setThreadRole(crash::ThreadRole::CallThread);
    // Each entry is called through its own signature; the result and the
    // response are not looked at.
    const EntryPoint called = EntryPoint(request.entry);
    switch (called) {
    case ENTRY_READ:
        callPlugin(fileName, pluginId, called, reinterpret_cast<ReadFunction>(entry), &request.block.read,
                   &response.block.read);
        break;
    case ENTRY_WRITE:
        callPlugin(fileName, pluginId, called, reinterpret_cast<WriteFunction>(entry), &request.block.write,
                   &response.block.write);
        break;
    case ENTRY_IOCTL:
        callPlugin(fileName, pluginId, called, reinterpret_cast<IoctlFunction>(entry), &request.block.ioctl,
                   &response.block.ioctl);
        break;
    default:
        break;
    }
}

void PluginThread::cleanup()
{
    // Never what the block holds now: the plugin may have moved, cleared or
    // replaced the pointer, or changed the operation that says where it is.
    freePayload(heap.get(), payloadCopy);
    endCall(*gate);
}

void StartIoctlThread(PluginEntry &row)
{
    RequestEnvelope request = makeEnvelope<RequestEnvelope>(ENTRY_IOCTL);
    request.block.ioctl = IoctlRequest{sizeof(IoctlRequest), PLUGIN_BLOCK_VERSION, IOCTL_START,
                                       IOCTL_START_ARGUMENT_SIZE, PLUGIN_BLOCK_VERSION, 0, nullptr};
    ResponseEnvelope response = makeEnvelope<ResponseEnvelope>(ENTRY_IOCTL);
    response.block.ioctl = IoctlResponse{sizeof(IoctlResponse), PLUGIN_BLOCK_VERSION, IOCTL_START, 0, 0,
                                         IOCTL_RESULT_SIZE, PLUGIN_BLOCK_VERSION};
    launch(row, ENTRY_IOCTL, request, response, &row.ioctlCallThread);
}

namespace {

ResponseEnvelope readResponse()
{
    ResponseEnvelope response = makeEnvelope<ResponseEnvelope>(ENTRY_READ);
    response.block.read.size = sizeof(ReadResponse);
    response.block.read.version = PLUGIN_BLOCK_VERSION;
    return response;
}

RequestEnvelope readRequest(uint32_t payloadSize, void *payload, uint32_t requestId)
{
    RequestEnvelope request = makeEnvelope<RequestEnvelope>(ENTRY_READ);
    ReadRequest &read = request.block.read;
    read.size = sizeof(ReadRequest);
    read.version = PLUGIN_BLOCK_VERSION;
    read.onCallThread = 1;
    read.payloadSize = payloadSize;
    read.payload = payload;
    read.requestId = requestId;
    return request;
}

} // namespace

void StartReadThread(PluginEntry &row)
{
    RequestEnvelope request = readRequest(0, nullptr, 0);
    launch(row, ENTRY_READ, request, readResponse(), &row.readCallThread);
}

void StartRequestReadThread(PluginEntry &row, const Message &message)
{
    // Without a payload the size means nothing: Read gets (NULL, 0), the pair
    // a sourced message without payload travels with, never a size to trust.
    const uint32_t payloadSize = message.payload != nullptr ? message.payloadSize : 0;
    RequestEnvelope request = readRequest(payloadSize, message.payload, message.requestId);
    launch(row, ENTRY_READ, request, readResponse(), nullptr);
}
