// holder_registry.cpp - who still holds which payload buffer.
#include "core/holder_registry.h"

void HolderRegistry::addHolder(void *, uint32_t) {}

bool HolderRegistry::releaseHolder(void *, uint32_t) { return true; }
