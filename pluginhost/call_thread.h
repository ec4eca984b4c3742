// call_thread.h - one plugin call on a self-deleting thread of its own.
#pragma once

#include <cstdint>

#include "pluginhost/plugin_table.h"
#include "threads/thread.h"

class Core;

// Starts IOCTL operation 1 for a freshly accepted row; recorded in the row.
void StartIoctlThread(PluginEntry &row);
// Starts the start-up Read (no payload, request ID 0); recorded in the row.
void StartReadThread(PluginEntry &row);
// Starts a Read carrying a request; the payload is copied before it returns.
void StartRequestReadThread(PluginEntry &row, const Message &request);
