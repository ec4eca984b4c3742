// metrics_text.h - the Prometheus text exposition (format 0.0.4) of a snapshot.
//
// Every counter of the server's tables becomes a metric named by
// Prometheus' rules: "zelkserver_" + its name + its unit in base units
// ("_bytes", "_seconds"; milliseconds are turned into seconds) + "_total"
// for a counter. A family's lines are told apart by the table's label; a
// plugin's series carry plugin="file.so" and id="0x00010000" (the posts the
// server cannot give to a plugin: plugin="(unattributed)", id="0x00000000").
// A registered source's (a camera's) posts and refusals are
// zelkserver_source_posted_messages_total and
// zelkserver_source_refused_posts_total with camera="name", plugin and id.
// Beside them: zelkserver_build_info, zelkserver_plugin_info,
// zelkserver_delivery_call_seconds and the endpoint's own
// zelkserver_http_token_failures_total.
#pragma once

#include <cstdint>
#include <string>

#include "status_snapshot.h"

constexpr const char *METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// What the endpoint itself counts.
struct EndpointCounts {
    uint64_t tokenFailures = 0; // requests refused for a wrong token
};

// version: the package's version, shown by zelkserver_build_info.
std::string metricsText(const StatusSnapshot &snapshot, const std::string &version,
                        const EndpointCounts &endpoint = EndpointCounts());
