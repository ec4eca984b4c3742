// loading.cpp - discovery and loading of the plugins beside the executable.
#include "core/core.h"

bool Core::LoadPlugins() { return false; }
