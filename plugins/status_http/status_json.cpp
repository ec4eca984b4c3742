// status_json.cpp - statusJson from a snapshot and what the endpoint keeps.
#include "status_json.h"

#include <ctime>
#include <map>

#include "plugin_health_view.h"
#include "utf8_text.h"

using nlohmann::json;

namespace {

// Counted back from the newest sample, not from the clock, so the shares do not change when the
// document is built some time after that sample.
constexpr int64_t SHARE_WINDOW_MS = 60000;

// A counter's key: its name with its unit ("_seconds" for milliseconds,
// which are turned into seconds).
std::string keyOf(const ZelkCounterInfo &counter)
{
    const std::string unit = counter.unit;
    if (unit == "milliseconds")
        return std::string(counter.name) + "_seconds";
    // A counter without a unit keeps its bare name, as "queue_depth"; one named payload_copied
    // with the unit "bytes" becomes "payload_copied_bytes".
    return unit.empty() ? std::string(counter.name) : std::string(counter.name) + "_" + unit;
}

// Tests for the same unit as keyOf, and the two must change together: a key made to end in
// "_seconds" carries a double (1500 ms becomes 1.5), the others the plain integer.
json counterValue(const void *block, const ZelkCounterInfo &counter)
{
    const uint64_t value = zelk_counter_value(block, &counter);
    if (std::string(counter.unit) == "milliseconds")
        return double(value) / 1000.0;
    return value;
}

// The block has to be the structure that the counter table describes, since each counter is found
// by its offset in it.
json countersOf(const void *block, const ZelkCounterInfo *counters, uint32_t count)
{
    // Begun as an object so that a block with no filled counter prints as an empty object rather
    // than null.
    json out = json::object();
    for (uint32_t k = 0; k < count; ++k) {
        // A counter beyond the size the block states is left out, so a reader can tell "not
        // reported" from a true zero.
        if (!filled(block, counters[k]))
            continue;
        const std::string key = keyOf(counters[k]);
        // Counters of one labelled family share a key and gather in a nested object, which the
        // first of them creates. A family needs a label on all its counters or on none: indexing a
        // number by a string makes nlohmann throw.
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
    // nlohmann turns a braced list of pairs, each starting with a string, into an object; a pair
    // that starts with anything else would make the whole an array.
    return {{"name", asUtf8(row.name)},
            {"version", asUtf8(row.versionText)},
            {"summary", asUtf8(row.summary)},
            {"licence", asUtf8(row.licence)},
            {"url", asUtf8(row.url)}};
}

// The health list runs parallel to the plugins by index. It may be shorter, and a row past its end
// gets null, which the page shows as "unknown".
json healthOfRow(const StatusSnapshot &snapshot, std::size_t index)
{
    if (index >= snapshot.health.size())
        return nullptr;
    const StatusSnapshot::PluginHealth &health = snapshot.health[index];
    return {{"state", healthStateText(health.state)}, {"reason", asUtf8(health.reason)}};
}

// Over the last minute of samples: each plugin's share of the time the
// delivery thread spent inside plugin calls, in percent (empty when the
// samples do not cover two points or no call took time).
std::map<std::string, double> deliveryShares(const std::vector<Sample> &history)
{
    std::map<std::string, double> shares;
    if (history.size() < 2)
        return shares;
    const Sample &last = history.back();
    const Sample *first = &history.front();
    // Looks for the oldest sample inside the window, relying on the history being oldest first.
    // With the last sample at 90000 ms it stops at the first one at or after 30000 ms. After a
    // long gap that may be the last sample itself; each difference is then zero and the result is
    // empty.
    for (const Sample &sample : history)
        if (sample.timeMs >= last.timeMs - SHARE_WINDOW_MS) {
            first = &sample;
            break;
        }
    std::map<std::string, uint64_t> before(first->insideMs.begin(), first->insideMs.end());
    uint64_t total = 0;
    std::map<std::string, uint64_t> spent;
    for (const auto &[file, ms] : last.insideMs) {
        // The counters are running totals, so the earlier value is subtracted. A file unknown to
        // the earlier sample, or one whose total has dropped, counts from zero: 500 before and 200
        // now gives 200 spent, where a plain unsigned subtraction would wrap to a huge number.
        const uint64_t was = before.count(file) != 0 && before[file] <= ms ? before[file] : 0;
        spent[file] = ms - was;
        total += ms - was;
    }
    // Guards the division below; moduleOf then finds no share and writes null for each plugin.
    if (total == 0)
        return shares;
    // With 300 ms and 100 ms spent the total is 400, and the shares are 75 and 25.
    for (const auto &[file, ms] : spent)
        shares[file] = 100.0 * double(ms) / double(total);
    return shares;
}

json moduleOf(const StatusSnapshot &snapshot, std::size_t index, const std::map<std::string, double> &shares)
{
    const ZelkPluginStatistics &row = snapshot.plugins[index];
    const auto share = shares.find(row.fileName);
    // Both arms of the conditional are wrapped in json because they need one common type. The null
    // keeps the key present, which statusPage depends on when it indexes the module.
    return {{"file", asUtf8(row.fileName)},
            {"delivery_share_percent", share != shares.end() ? json(share->second) : json(nullptr)},
            {"health", healthOfRow(snapshot, index)},
            {"id", idText(row.id)},
            {"opened", row.opened != 0},
            {"open_code", row.openCode},
            {"load_time_ms", row.loadTimeMs},
            {"open_time_ms", row.openTimeMs},
            {"description", descriptionOf(row)},
            {"counters", rowCounters(row)}};
}

// Null as a whole when the statistics could not be read; otherwise only the allocated bytes can be
// null, when the server does not know them.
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

// An idle delivery thread gives "active" alone, so a reader has to test it before using the other
// fields.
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

// Cameras keep the order of the snapshot. The segment's end is held in seconds and multiplied by
// 1000 because isoTime takes milliseconds.
json camerasOf(const std::vector<CameraView> &cameras)
{
    json out = json::array();
    for (const CameraView &camera : cameras)
        out.push_back({{"name", asUtf8(camera.name)},
                       {"plugin", asUtf8(camera.plugin)},
                       {"id", idText(camera.id)},
                       {"connected", camera.connected},
                       {"frames_per_second", camera.framesPerSecond},
                       {"bytes_per_second", camera.bytesPerSecond},
                       {"dropped_frames", camera.droppedFrames},
                       {"last_segment", camera.haveSegment
                                            ? json({{"end", isoTime(camera.lastSegmentEndSeconds * 1000)},
                                                    {"path", asUtf8(camera.lastSegmentPath)}})
                                            : json(nullptr)}});
    return out;
}

} // namespace

// Splits the time into whole seconds for the calendar and a remainder for the fraction:
// 1714564800123 gives 2024-05-01T12:00:00 and then .123Z. Meant for times from 1970 on. gmtime_r
// fills a local structure, so threads can call this at once.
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
    const ReadyView readiness = readinessOf(snapshot);
    // Begun as an array so that a ready server shows an empty list, not null.
    json reasons = json::array();
    for (const std::string &reason : readiness.reasons)
        reasons.push_back(asUtf8(reason));
    status["ready"] = {{"ready", readiness.ready}, {"reasons", reasons}};
    status["throttling"] = throttlingOf(snapshot);
    status["delivery_call"] = deliveryCallOf(snapshot);
    uint32_t count = 0;
    const ZelkCounterInfo *bus = zelk_bus_counters(&count);
    // Null marks statistics that could not be read; factsOf on the page tests for an object to
    // choose between figures and "unknown".
    status["bus"] = snapshot.available ? countersOf(&snapshot.bus, bus, count) : json(nullptr);
    status["modules"] = json::array();
    // Worked out once for all modules, since it walks the sample history.
    const std::map<std::string, double> shares = deliveryShares(history);
    for (std::size_t index = 0; index < snapshot.plugins.size(); ++index)
        status["modules"].push_back(moduleOf(snapshot, index, shares));
    // Plugins the server's quarantine kept out: they crashed it before.
    status["quarantined"] = json::array();
    for (const ZelkQuarantinedPlugin &plugin : snapshot.quarantined)
        status["quarantined"].push_back({{"file", asUtf8(plugin.fileName)},
                                         {"entry", asUtf8(plugin.entryPoint)},
                                         {"signal", asUtf8(plugin.signal)},
                                         {"crashes", plugin.crashes},
                                         {"crashed_at", isoTime(plugin.crashedAt * 1000)},
                                         {"reason", asUtf8(plugin.reason)}});
    status["cameras"] = camerasOf(snapshot.cameras);
    status["unattributed"] = snapshot.haveUnattributed ? json({{"counters", rowCounters(snapshot.unattributed)}})
                                                       : json(nullptr);
    status["notices"] = noticesOf(notices);
    status["history"] = historyOf(history);
    return status;
}

// The indent of -1 puts the document on one line. With nlohmann's default handler, dump throws on
// a string that is not UTF-8; the replace handler also covers texts put in without asUtf8, such as
// the health reason, which can hold a plugin's file name.
std::string statusText(const json &status)
{
    return status.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
