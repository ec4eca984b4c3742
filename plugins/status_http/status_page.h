// status_page.h - the status page as the server renders it: the facts, the
// plugins table and the notices of one status document, so the page shows
// something without JavaScript; its script (page/status.js) then keeps it
// live from /status.json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The page's security policy: its own scripts, styles and requests only.
constexpr const char *PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// status: a document of statusJson. assetQuery goes after the address of
// each script and style sheet ("?token=..." or ""); withCharts: whether the
// chart library is there to load.
std::string statusPage(const nlohmann::json &status, const std::string &assetQuery, bool withCharts);
