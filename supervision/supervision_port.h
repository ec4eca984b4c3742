// supervision_port.h - what supervision needs from the rest of the server.
//
// The core answers it: the way onto the bus for the notices of supervision,
// the start-up Reads and the watchdog's look, both run by the scheduler thread,
// and where the statistics learn what the memory watch found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/string.h>

class TiXmlDocument;

// What one cycle's look at the delivery thread found (the watchdog's).
struct DeliveryLook {
    int64_t nowMs = 0;        // the look's time, monotonic milliseconds
    int64_t insideCallMs = 0; // how long the current plugin call has lasted; 0: in none
    bool warned = false;      // the watchdog has warned about the current call
};

class SupervisionPort {
public:
    // Posts a text notice as the core; returns the post status.
    virtual int32_t postText(const wxString &text) = 0;
    // Posts a document as the core.
    virtual void postDocument(const TiXmlDocument &document, uint32_t flags) = 0;
    // Starts the start-up Read of every plugin that accepts Read; returns
    // the plugins running (rows with a library).
    virtual std::size_t startReadCalls() = 0;
    // Once a cycle, before the clock and memory looks: the watch on the
    // delivery thread.
    virtual DeliveryLook watchCycle() = 0;
    // What the delivery thread is inside now ("" when idle).
    virtual wxString describeCurrentCall() = 0;
    // Why the server is not ready, for the status line ("" when ready).
    virtual std::string notReadyReason() = 0;
    // For the statistics: at the scheduler's start, the throttling setting
    // it read and the memory threshold; at each memory look, what the
    // allocator said (known false: it could not say).
    virtual void noteMemoryWatch(bool throttlingEnabled, uint64_t threshold) = 0;
    virtual void noteAllocated(bool known, uint64_t bytes) = 0;

protected:
    ~SupervisionPort() = default;
};
