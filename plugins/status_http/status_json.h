// status_json.h - /status.json: the server's state for the page and for scripts.
//
//   server        version (the package's), uptime_seconds
//   health        ok, reason (as /healthz says it)
//   throttling    enabled, active, allocated_bytes (null when unknown),
//                 threshold_bytes
//   delivery_call the delivery thread's call in progress: active, plugin,
//                 id, entry, seconds
//   bus           every bus counter of the server's table by its name and
//                 unit ("delivered_messages", "payload_copied_bytes"); a
//                 family with a label is an object by the label's value
//   modules       per loaded plugin in table order: file, id, opened,
//                 open_code, load_time_ms, open_time_ms, description (name,
//                 version, summary, licence, url; null when it gives none)
//                 and counters (the plugin table's, named as in bus)
//   cameras       per registered source (camera), in registration order:
//                 name, plugin, id, connected, frames_per_second,
//                 bytes_per_second, dropped_frames, last_segment (end in
//                 ISO 8601 UTC and path; null before one closed)
//   unattributed  counters of the posts no plugin is the source of
//   notices       the core's last 50 text notices, oldest first: time
//                 (ISO 8601, UTC), time_ms, text
//   history       the last five minutes, once a second, oldest first:
//                 time_ms, delivered_per_second, posted_per_second,
//                 allocated_bytes (null when unknown), threshold_bytes
// Texts that are not UTF-8 have their bad bytes replaced by U+FFFD.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recent.h"
#include "status_snapshot.h"

nlohmann::json statusJson(const StatusSnapshot &snapshot, const std::string &version,
                          const std::vector<Notice> &notices, const std::vector<Sample> &history);

// The counters of one plugin row as statusJson names them.
nlohmann::json rowCounters(const ZelkPluginStatistics &row);

// The document as the endpoint sends it.
std::string statusText(const nlohmann::json &status);

// "2024-05-01T12:00:00.123Z"
std::string isoTime(int64_t timeMs);
