// plugin_call.h - the one way the core calls a plugin's entry point.
//
// Every call into a plugin, on whichever thread, goes through callPlugin. A
// C++ exception thrown out of the entry point stops there: one error line
// names the plugin's file, its ID, the entry point and, for a
// std::exception, its what(); the call then counts as failed:
//
//   result    CALL_FAILED (-1): a Load refused, an Open reported as -1
//   response  as the core passed it, whatever the plugin wrote before it
//             threw: a Write or IOCTL keeps nothing (retain 0)
//
// The unwind of a thread that ends inside the plugin (pthread_exit, a
// cancellation) is no exception and passes on.
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "threads/call_record.h"
#include "pluginhost/plugin_table.h"
#include "threads/exception_barrier.h"

// The result of a call whose entry point threw.
inline constexpr int32_t CALL_FAILED = -1;

// Logs the error line of a call that threw (what: null when the exception
// was no std::exception).
void reportThrownCall(const wxString &fileName, uint32_t id, EntryPoint entry, const char *what);

// Calls function(request, response) for the plugin in fileName. The ID is
// read only when a throw is reported, so a Load that set its ID before it
// threw is named by it.
template <class Request, class Response>
int32_t callPlugin(const wxString &fileName, const uint32_t &id, EntryPoint entry,
                   int32_t (*function)(Request *, Response *), Request *request, Response *response)
{
    const Response passed = *response;
    int32_t result = CALL_FAILED;
    // The crash handler's record of this thread's call.
    const crash::CallScope inside(reinterpret_cast<const void *>(function), entry);
    const bool returned = zelk::stopExceptions([&] { result = function(request, response); },
                                               [&](const char *what) { reportThrownCall(fileName, id, entry, what); });
    if (returned)
        return result;
    *response = passed;
    return CALL_FAILED;
}

// Calls the row's own entry point (which it must export).
template <class Request, class Response>
int32_t callPlugin(const PluginEntry &row, EntryPoint entry, Request *request, Response *response)
{
    using Function = int32_t (*)(Request *, Response *);
    return callPlugin(row.fileName, row.info.id, entry, row.entry<Function>(entry), request, response);
}
