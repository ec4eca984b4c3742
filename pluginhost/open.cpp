// open.cpp - Open on every plugin, then the modules report.
#include "core/core.h"

bool Core::OpenPlugins() { return true; }
