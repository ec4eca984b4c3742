// page_assets.h - the status page's own script and style sheet, built into
// the plugin from page/ (see page/embed.cmake).
#pragma once

extern const char STATUS_JS[];
extern const char STATUS_CSS[];
