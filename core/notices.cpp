// notices.cpp - the core's own notices on the bus.
#include "core/core.h"

void Core::postDocument(const TiXmlDocument &, uint32_t) {}

int32_t Core::postText(const wxString &) { return 0; }
