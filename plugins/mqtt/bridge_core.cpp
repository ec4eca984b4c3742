// bridge_core.cpp - the server's statistics and descriptions as JSON.
#include "bridge_core.h"

#include <string>

#include <zelkserver/plugin_statistics.h>

// Weak references: a server without the exports leaves them null, and the
// bridge then publishes only what it counts itself.
#pragma weak zelkserver_statistics
#pragma weak zelkserver_plugin_statistics
#pragma weak zelkserver_quarantined_plugin

namespace {

// Both exports are tested together, so a server with only one of them counts as having no
// statistics; zelkserver_quarantined_plugin is tested separately in addQuarantined.
bool serverHasStatistics()
{
    return &zelkserver_statistics != nullptr && &zelkserver_plugin_statistics != nullptr;
}

// The counters of a filled block, walked through its table; only those the
// server filled (its block may be older than ours).
nlohmann::json countersOf(const void *block, uint32_t filled, const ZelkCounterInfo *table, uint32_t count)
{
    nlohmann::json counters = nlohmann::json::object();
    for (uint32_t k = 0; k < count; ++k) {
        const ZelkCounterInfo &counter = table[k];
        // The whole eight-byte counter must lie within the filled part: with filled at 24, offset
        // 16 is kept (16 + 8 = 24) and offset 24 is skipped.
        if (counter.offset + sizeof(uint64_t) > filled)
            continue;
        std::string key = counter.name;
        if (counter.unit[0] != '\0')
            key += std::string("_") + counter.unit;
        const uint64_t value = zelk_counter_value(block, &counter);
        // Counters that share a name and unit but differ in label value gather in one nested
        // object. A key must not occur both with and without a label, as indexing a plain number
        // by label value makes the JSON library throw.
        if (counter.labelName[0] != '\0')
            counters[key][counter.labelValue] = value;
        else
            counters[key] = value;
    }
    return counters;
}

} // namespace

nlohmann::json coreCountersJson()
{
    ZelkStatistics bus = zelk_statistics_block();
    // The export test must come first: it short-circuits the call, which would otherwise jump
    // through a null address.
    if (!serverHasStatistics() || zelkserver_statistics(&bus) != 0)
        return nlohmann::json::object();
    uint32_t count = 0;
    const ZelkCounterInfo *busTable = zelk_bus_counters(&count);
    nlohmann::json core = countersOf(&bus, bus.size, busTable, count);
    // This reuses count for the plugin table's length, so the bus counters must already have been
    // converted.
    const ZelkCounterInfo *rowTable = zelk_plugin_counters(&count);
    nlohmann::json rows = nlohmann::json::array();
    // No row count is asked for; the index climbs until the server returns non-zero. A fresh block
    // each round keeps one row's values out of the next.
    for (uint32_t index = 0;; ++index) {
        ZelkPluginStatistics row = zelk_plugin_statistics_block();
        if (zelkserver_plugin_statistics(index, &row) != 0)
            break;
        nlohmann::json entry = countersOf(&row, row.size, rowTable, count);
        entry["file"] = row.fileName;
        entry["id"] = row.id;
        rows.push_back(std::move(entry));
    }
    return {{"core", core}, {"core_plugins", rows}};
}

void addQuarantined(nlohmann::json &report)
{
    // Set before the export test, so the key is present as an empty array even when the server
    // can't list anything.
    report["quarantined"] = nlohmann::json::array();
    if (&zelkserver_quarantined_plugin == nullptr)
        return;
    for (uint32_t index = 0;; ++index) {
        ZelkQuarantinedPlugin plugin = zelk_quarantined_plugin_block();
        if (zelkserver_quarantined_plugin(index, &plugin) != 0)
            break;
        report["quarantined"].push_back({{"file", plugin.fileName},
                                         {"entry", plugin.entryPoint},
                                         {"signal", plugin.signal},
                                         {"crashes", plugin.crashes},
                                         {"crashedAt", plugin.crashedAt},
                                         {"reason", plugin.reason}});
    }
}

void addDescriptions(nlohmann::json &report)
{
    // Null first, so a plugin that no described row matches still carries the key.
    for (nlohmann::json &plugin : report["plugins"])
        plugin["description"] = nullptr;
    if (!serverHasStatistics())
        return;
    for (uint32_t index = 0;; ++index) {
        ZelkPluginStatistics row = zelk_plugin_statistics_block();
        // The walk ends at the first row with attributed at zero, so rows after it are not read.
        if (zelkserver_plugin_statistics(index, &row) != 0 || row.attributed == 0)
            break;
        if (row.described == 0)
            continue;
        // Matched by id rather than position, without stopping at the first hit.
        for (nlohmann::json &plugin : report["plugins"])
            if (plugin["id"] == row.id)
                plugin["description"] = {{"name", row.name},
                                         {"version", row.versionText},
                                         {"summary", row.summary},
                                         {"licence", row.licence},
                                         {"url", row.url}};
    }
}
