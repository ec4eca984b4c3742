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
// zelkserver_source_refused_posts_total with camera="name", plugin and id;
// with the same labels, its figures (camera_board.h):
// zelkserver_camera_connected, zelkserver_camera_frames_per_second,
// zelkserver_camera_bytes_per_second, zelkserver_camera_dropped_frames_total
// and, once a segment closed, zelkserver_camera_last_segment_timestamp_seconds.
// Beside them: zelkserver_build_info, zelkserver_plugin_info,
// zelkserver_delivery_call_seconds (with the plugin, ID and entry point of
// the call; empty labels while there is none), zelkserver_ready (0/1, as
// /readyz) the process_* numbers every exporter gives and the endpoint's own
// zelkserver_http_token_failures_total. A plugin's
// health (zelkserver_plugin_health: 0 ok, 1 degraded, 2 failed) and its log
// lines (zelkserver_plugin_log_lines_total{level=...}) come from the tables.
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
