// stream_admissions.cpp - per-source accounting of stream messages.
#include "core/stream_admissions.h"

#include "core/message.h"

int32_t StreamAdmissions::admit(uint32_t, bool, bool) { return POST_OK; }

void StreamAdmissions::close(uint32_t) {}
