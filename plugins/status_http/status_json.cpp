// status_json.cpp - statusJson from a snapshot and what the endpoint keeps.
#include "status_json.h"

#include <ctime>

#include "utf8_text.h"

using nlohmann::json;

namespace {

// A counter's key: its name with its unit ("_seconds" for milliseconds,
// which are turned into seconds).
std::string keyOf(const ZelkCounterInfo &counter)
{
    const std::string unit = counter.unit;
    if (unit == "milliseconds")
        return std::string(counter.name) + "_seconds";
    return unit.empty() ? std::string(counter.name) : std::string(counter.name) + "_" + unit;
}

json counterValue(const void *block, const ZelkCounterInfo &counter)
{
    const uint64_t value = zelk_counter_value(block, &counter);
    if (std::string(counter.unit) == "milliseconds")
        return double(value) / 1000.0;
    return value;
}

json countersOf(const void *block, const ZelkCounterInfo *counters, uint32_t count)
{
    json out = json::object();
    for (uint32_t k = 0; k < count; ++k) {
        if (!filled(block, counters[k]))
            continue;
        const std::string key = keyOf(counters[k]);
        if (counters[k].labelName[0] == '\0')
            out[key] = counterValue(block, counters[k]);
        else
            out[key][counters[k].labelValue] = counterValue(block, counters[k]);
    }
    return out;
}

json descriptionOf(const ZelkPluginStatistics &row)
{
    if (row.described == 0)
        return nullptr;
    return {{"name", asUtf8(row.name)},
            {"version", asUtf8(row.versionText)},
            {"summary", asUtf8(row.summary)},
            {"licence", asUtf8(row.licence)},
            {"url", asUtf8(row.url)}};
}

json moduleOf(const ZelkPluginStatistics &row)
{
    return {{"file", asUtf8(row.fileName)},
            {"id", idText(row.id)},
            {"opened", row.opened != 0},
            {"open_code", row.openCode},
            {"load_time_ms", row.loadTimeMs},
            {"open_time_ms", row.openTimeMs},
            {"description", descriptionOf(row)},
            {"counters", rowCounters(row)}};
}

json throttlingOf(const StatusSnapshot &snapshot)
{
    if (!snapshot.available)
        return nullptr;
    const ZelkStatistics &bus = snapshot.bus;
    return {{"enabled", bus.throttlingEnabled != 0},
            {"active", bus.throttlingActive != 0},
            {"allocated_bytes", bus.allocatedKnown != 0 ? json(bus.allocatedBytes) : json(nullptr)},
            {"threshold_bytes", bus.memoryThresholdBytes}};
}

json deliveryCallOf(const StatusSnapshot &snapshot)
{
    const CurrentCallView call = currentCallOf(snapshot);
    if (!call.active)
        return {{"active", false}};
    return {{"active", true},
            {"plugin", asUtf8(call.plugin)},
            {"id", idText(call.id)},
            {"entry", call.entry},
            {"seconds", call.seconds}};
}

json noticesOf(const std::vector<Notice> &notices)
{
    json out = json::array();
    for (const Notice &notice : notices)
        out.push_back({{"time", isoTime(notice.timeMs)}, {"time_ms", notice.timeMs}, {"text", asUtf8(notice.text)}});
    return out;
}

json historyOf(const std::vector<Sample> &history)
{
    json out = json::array();
    for (const Sample &sample : history)
        out.push_back({{"time_ms", sample.timeMs},
                       {"delivered_per_second", sample.deliveredPerSecond},
                       {"posted_per_second", sample.postedPerSecond},
                       {"allocated_bytes", sample.allocatedKnown ? json(sample.allocatedBytes) : json(nullptr)},
                       {"threshold_bytes", sample.thresholdBytes}});
    return out;
}

} // namespace

std::string isoTime(int64_t timeMs)
{
    const time_t seconds = time_t(timeMs / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", int(timeMs % 1000));
    return text;
}

json rowCounters(const ZelkPluginStatistics &row)
{
    uint32_t count = 0;
    const ZelkCounterInfo *counters = zelk_plugin_counters(&count);
    return countersOf(&row, counters, count);
}

json statusJson(const StatusSnapshot &snapshot, const std::string &version, const std::vector<Notice> &notices,
                const std::vector<Sample> &history)
{
    const Health health = healthOf(snapshot);
    json status;
    status["server"] = {{"version", version},
                        {"uptime_seconds", snapshot.available ? json(snapshot.bus.uptimeSeconds) : json(nullptr)}};
    status["health"] = {{"ok", health.ok}, {"reason", health.reason}};
    status["throttling"] = throttlingOf(snapshot);
    status["delivery_call"] = deliveryCallOf(snapshot);
    uint32_t count = 0;
    const ZelkCounterInfo *bus = zelk_bus_counters(&count);
    status["bus"] = snapshot.available ? countersOf(&snapshot.bus, bus, count) : json(nullptr);
    status["modules"] = json::array();
    for (const ZelkPluginStatistics &row : snapshot.plugins)
        status["modules"].push_back(moduleOf(row));
    // Plugins the server's quarantine kept out: they crashed it before.
    status["quarantined"] = json::array();
    for (const ZelkQuarantinedPlugin &plugin : snapshot.quarantined)
        status["quarantined"].push_back({{"file", asUtf8(plugin.fileName)},
                                         {"entry", asUtf8(plugin.entryPoint)},
                                         {"signal", asUtf8(plugin.signal)},
                                         {"crashes", plugin.crashes},
                                         {"crashed_at", isoTime(plugin.crashedAt * 1000)},
                                         {"reason", asUtf8(plugin.reason)}});
    status["unattributed"] = snapshot.haveUnattributed ? json({{"counters", rowCounters(snapshot.unattributed)}})
                                                       : json(nullptr);
    status["notices"] = noticesOf(notices);
    status["history"] = historyOf(history);
    return status;
}

std::string statusText(const json &status)
{
    return status.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
