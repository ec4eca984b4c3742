// bridge_core.h - what the bridge reads from the server itself: its
// statistics for the stats topic, and the plugins' descriptions for the
// modules topic (include/zelkserver/plugin_statistics.h).
#pragma once

#include <nlohmann/json.hpp>

// The server's counters, keyed by the counter table's names (with the unit,
// "_bytes" for example; a family with a label is an object by label value):
//   {"core": {counter: value, ...},
//    "core_plugins": [{"file", "id", counter: value, ...}, ...]}
// (the unattributed row has file "" and id 0). An empty object when the
// server exports no statistics calls.
nlohmann::json coreCountersJson();

// Gives each plugin of a modules report (modulesJson) its "description":
// {"name", "version", "summary", "licence", "url"}, or null when it has none.
void addDescriptions(nlohmann::json &report);
// Adds "quarantined": the plugins the server's quarantine kept out at this
// start (they crashed it before), each with its record; [] for none.
void addQuarantined(nlohmann::json &report);
