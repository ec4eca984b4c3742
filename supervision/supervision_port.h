// supervision_port.h - what supervision needs from the rest of the server.
//
// The core answers it: the way onto the bus for the notices of supervision,
// the start-up Reads and the watchdog's look, both run by the scheduler thread.
#pragma once

#include <cstdint>

#include <wx/string.h>

class TiXmlDocument;

class SupervisionPort {
public:
    // Posts a text notice as the core; returns the post status.
    virtual int32_t postText(const wxString &text) = 0;
    // Posts a document as the core.
    virtual void postDocument(const TiXmlDocument &document, uint32_t flags) = 0;
    // Starts the start-up Read of every plugin that accepts Read.
    virtual void startReadCalls() = 0;
    // Once a cycle, before the clock and memory looks: the watch on the
    // delivery thread.
    virtual void watchCycle() = 0;

protected:
    ~SupervisionPort() = default;
};
