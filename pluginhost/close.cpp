// close.cpp - Close and Unload at stop.
#include "core/core.h"

void Core::ClosePlugins() {}

void Core::UnloadPlugins() {}
