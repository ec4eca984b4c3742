// call_thread.cpp - one plugin call on a self-deleting thread.
#include "pluginhost/call_thread.h"

void StartIoctlThread(PluginEntry &) {}
void StartReadThread(PluginEntry &) {}
void StartRequestReadThread(PluginEntry &, const Message &) {}
