// throttling.cpp - the throttling state, its notices and the setting file.
#include "core/core.h"

bool Core::ReadThrottlingSetting() { return true; }
void Core::WriteThrottlingSetting(bool) {}
void Core::PostThrottlingState(time_t) {}
void Core::UpdateThrottling(bool low, time_t) { throttling.store(low); }
