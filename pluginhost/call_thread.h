// call_thread.h - one plugin call on a self-deleting thread of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <zelkserver/message.h>
#include "pluginhost/plugin_table.h"
#include "threads/thread.h"

// The request block of a call with its entry number around it. The area is as
// large as the largest request block (WriteRequest); the plugin sees only the
// block.
struct RequestEnvelope {
    uint32_t size;
    uint32_t version;
    uint32_t entry; // EntryPoint
    union {
        ReadRequest read;
        WriteRequest write;
        IoctlRequest ioctl;
        unsigned char bytes[sizeof(WriteRequest)];
    } block;
};

// The response block of a call with its entry number around it (64-byte area).
struct ResponseEnvelope {
    uint32_t size;
    uint32_t version;
    uint32_t entry; // EntryPoint
    union {
        ReadResponse read;
        WriteResponse write;
        IoctlResponse ioctl;
        unsigned char bytes[64];
    } block;
};

// A zero-filled envelope (request or response) for one entry point, size and
// version words set.
template <class Envelope> Envelope makeEnvelope(EntryPoint entry)
{
    Envelope envelope;
    std::memset(&envelope, 0, sizeof envelope);
    envelope.size = sizeof envelope;
    envelope.version = PLUGIN_BLOCK_VERSION;
    envelope.entry = entry;
    return envelope;
}

// One plugin call on its own system thread; deletes itself when done. It owns
// copies of both envelopes and the private payload copy the launcher made
// (already placed in its request block). The plugin may change anything in
// the block it is handed: the thread keeps the copy's address in a member of
// its own and frees only that in cleanup. It keeps the plugin's file name and
// ID for the error line of a call that throws: the row may be gone by then.
class PluginThread : public zelk::Thread {
public:
    PluginThread(const PluginEntry &row, EntryPoint entry, const RequestEnvelope &request,
                 const ResponseEnvelope &response, std::shared_ptr<PayloadHeap> heap, void *payloadCopy);

protected:
    void execute() override;
    // Frees the payload copy through the heap that made it (this thread's
    // reference keeps it alive), then lowers the row's running count: the
    // last thing this thread touches outside itself.
    void cleanup() override;

private:
    void *entry;
    wxString fileName;
    uint32_t pluginId;
    RequestEnvelope request;
    ResponseEnvelope response;
    std::shared_ptr<CallGate> gate;
    std::shared_ptr<PayloadHeap> heap; // where payloadCopy came from; null: plain heap
    void *const payloadCopy;           // null when the call carries none
};

// Launchers. Each skips the call (never fatal) when the plugin does not export
// the entry, when the row is being unloaded, or, with an error log line naming
// the plugin, when the payload copy or the thread cannot be made.

// Starts IOCTL operation 1 for a freshly accepted row; recorded in the row.
void StartIoctlThread(PluginEntry &row);
// Starts the start-up Read (no payload, request ID 0); recorded in the row.
void StartReadThread(PluginEntry &row);
// Starts a Read carrying a request; the payload is copied before it returns,
// so the poster may reuse its buffer at once. Not recorded. Call it while the
// row cannot go away (inside PluginTable::forEachLocked).
void StartRequestReadThread(PluginEntry &row, const Message &request);
