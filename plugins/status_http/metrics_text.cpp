// metrics_text.cpp - metricsText: the tables' counters as metric families.
#include "metrics_text.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

#include "process_metrics.h"
#include "utf8_text.h"

namespace {

// Turns one StatusSnapshot into the text a Prometheus scrape reads. Small helpers make the label
// sets, metric names and number texts, and an Exposition gathers the finished lines under their
// families. metricsText drives them: the facts about the server and process come first, then, if
// the snapshot is available, the bus, plugin, source and camera figures. The Exposition is local
// to the call, so two scrapes share no state here, and the order of the add calls decides the
// order of the families in the output.
const char PREFIX[] = "zelkserver_";
const char UNATTRIBUTED[] = "(unattributed)";

using Labels = std::vector<std::pair<std::string, std::string>>;

// A label value as the format wants it: UTF-8, with \, " and line feeds escaped.
std::string escapedValue(const std::string &value)
{
    // One pass over the characters, so a backslash added for a quote is not itself escaped again:
    // a"b becomes a\"b.
    std::string out;
    for (const char c : asUtf8(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string labelsText(const Labels &labels)
{
    // A series without labels is written as the bare name, without empty braces.
    if (labels.empty())
        return std::string();
    std::string out = "{";
    // While out holds just the opening brace its size is 1, so the first pair gets no comma:
    // camera=a and id=b give {camera="a",id="b"}. Label names go out unescaped and must already be
    // valid ones.
    for (const auto &[name, value] : labels)
        out += (out.size() > 1 ? "," : "") + name + "=\"" + escapedValue(value) + "\"";
    return out + "}";
}

std::string numberText(uint64_t value)
{
    return std::to_string(value);
}

std::string numberText(double value)
{
    // Three decimals keep a millisecond count exact once it is divided by 1000: 1234 ms is written
    // as 1.234. A text too long for the buffer would be cut by snprintf, still terminated.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The families in the order they were first named; each one's lines stay
// together, as the format asks.
class Exposition {
public:
    // The first call for a name fixes the family's type and help; later calls with that name add
    // just their line. The help is copied, but type is kept as a pointer, so it must outlive the
    // Exposition, as the string literals passed here do.
    void add(const std::string &name, const char *type, const std::string &help, const Labels &labels,
             const std::string &value)
    {
        auto found = families.find(name);
        if (found == families.end()) {
            order.push_back(name);
            found = families.emplace(name, Family{type, help, {}}).first;
        }
        // Nothing looks for duplicates, so callers must give each series of a family its own set
        // of labels.
        found->second.lines.push_back(name + labelsText(labels) + " " + value);
    }

    std::string text() const
    {
        std::string out;
        for (const std::string &name : order) {
            // at() finds each name, because add puts a name into order and families together.
            const Family &family = families.at(name);
            out += "# HELP " + name + " " + family.help + "\n";
            out += "# TYPE " + name + " " + family.type + "\n";
            for (const std::string &line : family.lines)
                out += line + "\n";
        }
        return out;
    }

private:
    struct Family {
        const char *type;
        std::string help;
        std::vector<std::string> lines;
    };
    // Kept beside the map because the map iterates by name, not by first use.
    std::vector<std::string> order;
    std::map<std::string, Family> families;
};

bool isMilliseconds(const ZelkCounterInfo &counter)
{
    // Compares the characters; a plain == on the C string would compare addresses.
    return std::string(counter.unit) == "milliseconds";
}

std::string metricName(const ZelkCounterInfo &counter)
{
    // The parts are appended in a fixed order: prefix, name, unit, then _total. A ZELK_COUNTER
    // called calls in milliseconds becomes zelkserver_calls_seconds_total, and a gauge called
    // queue in bytes becomes zelkserver_queue_bytes.
    std::string name = std::string(PREFIX) + counter.name;
    const std::string unit = counter.unit;
    if (isMilliseconds(counter))
        name += "_seconds";
    else if (!unit.empty())
        name += "_" + unit;
    if (counter.kind == ZELK_COUNTER)
        name += "_total";
    return name;
}

// One counter of a filled block, with the labels of its series.
void addCounter(Exposition &exposition, const void *block, const ZelkCounterInfo &counter, Labels labels)
{
    // A counter the block does not fill gives no line instead of a misleading zero. If no row
    // fills it, the whole family is absent, headers included, since add is what creates it.
    if (!filled(block, counter))
        return;
    // labels is this call's own copy, so the table's label is added without changing the caller's
    // set.
    if (counter.labelName[0] != '\0')
        labels.emplace_back(counter.labelName, counter.labelValue);
    const uint64_t value = zelk_counter_value(block, &counter);
    // The same isMilliseconds test chooses the _seconds suffix and the division, so name and value
    // stay in step: 1500 ms goes out as 1.500.
    exposition.add(metricName(counter), counter.kind == ZELK_COUNTER ? "counter" : "gauge", counter.help,
                   labels, isMilliseconds(counter) ? numberText(double(value) / 1000.0) : numberText(value));
}

Labels rowLabels(const ZelkPluginStatistics &row)
{
    // Posts that belong to no plugin get a fixed name and ID 0, so their series keep the same
    // label names as a real plugin's.
    if (row.attributed == 0)
        return {{"plugin", UNATTRIBUTED}, {"id", idText(0)}};
    return {{"plugin", row.fileName}, {"id", idText(row.id)}};
}

// The process's own numbers, as every exporter names them.
void addProcess(Exposition &exposition)
{
    const ProcessNumbers process = readProcessNumbers();
    // Without readable numbers the whole process_ group is left out, as zeros would look like
    // measurements.
    if (!process.known)
        return;
    exposition.add("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", {},
                   numberText(process.cpuSeconds));
    exposition.add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", {},
                   numberText(process.residentBytes));
    exposition.add("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", {},
                   numberText(process.virtualBytes));
    exposition.add("process_open_fds", "gauge", "Number of open file descriptors.", {}, numberText(process.openFds));
    exposition.add("process_max_fds", "gauge", "Maximum number of open file descriptors.", {},
                   numberText(process.maxFds));
    exposition.add("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                   {}, numberText(process.startTimeSeconds));
}

// Each camera's figures (camera_board.h), with the labels of its source rows.
void addCameras(Exposition &exposition, const std::vector<CameraView> &cameras)
{
    const std::string prefix = std::string(PREFIX) + "camera_";
    // Goes camera by camera although the output is grouped by metric; Exposition brings the lines
    // of each family together again.
    for (const CameraView &camera : cameras) {
        const Labels labels{{"camera", camera.name}, {"plugin", camera.plugin}, {"id", idText(camera.id)}};
        exposition.add(prefix + "connected", "gauge",
                       "1 while the camera's stream runs, 0 after \"stream lost\" until \"stream restored\"", labels,
                       camera.connected ? "1" : "0");
        exposition.add(prefix + "frames_per_second", "gauge", "Frames of the camera delivered on the bus, last second",
                       labels, numberText(camera.framesPerSecond));
        exposition.add(prefix + "bytes_per_second", "gauge",
                       "Codec bytes of the camera's frames delivered on the bus, last second", labels,
                       numberText(camera.bytesPerSecond));
        exposition.add(prefix + "dropped_frames_total", "counter",
                       "Frames the recorder dropped from the camera's segments (\"segment closed\")", labels,
                       numberText(camera.droppedFrames));
        // Before the first closed segment there is no line, because a zero would read as a segment
        // that ended in 1970. The cast selects the whole-number form of numberText.
        if (camera.haveSegment)
            exposition.add(prefix + "last_segment_timestamp_seconds", "gauge",
                           "End time of the camera's latest closed segment, seconds since 1970", labels,
                           numberText(uint64_t(camera.lastSegmentEndSeconds)));
    }
}

} // namespace

std::string metricsText(const StatusSnapshot &snapshot, const std::string &version, const EndpointCounts &endpoint)
{
    Exposition exposition;
    exposition.add(std::string(PREFIX) + "build_info", "gauge", "The server's package version", {{"version", version}},
                   "1");
    exposition.add(std::string(PREFIX) + "http_token_failures_total", "counter",
                   "Requests to the status endpoint refused for a wrong token", {},
                   numberText(endpoint.tokenFailures));
    addProcess(exposition);
    exposition.add(std::string(PREFIX) + "ready", "gauge",
                   "1 when the server is ready (every plugin loaded, opened and not failed; /readyz)", {},
                   readinessOf(snapshot).ready ? "1" : "0");
    // What was added so far is still served when the server's tables could not be read; the
    // figures below all need them.
    if (!snapshot.available)
        return exposition.text();

    uint32_t count = 0;
    const ZelkCounterInfo *bus = zelk_bus_counters(&count);
    for (uint32_t k = 0; k < count; ++k)
        addCounter(exposition, &snapshot.bus, bus[k], {});
    // One series is written in either case, with the same three label names; without a current
    // call the labels are empty and the value is 0.000.
    const CurrentCallView call = currentCallOf(snapshot);
    exposition.add(std::string(PREFIX) + "delivery_call_seconds", "gauge",
                   "Time the delivery thread has been inside its current plugin call (0 when none), with the "
                   "plugin and entry point",
                   call.active ? Labels{{"plugin", call.plugin}, {"id", idText(call.id)}, {"entry", call.entry}}
                               : Labels{{"plugin", ""}, {"id", ""}, {"entry", ""}},
                   numberText(call.active ? call.seconds : 0.0));

    for (const ZelkPluginStatistics &row : snapshot.plugins) {
        // The name and version labels go on this family alone. Repeated on the counters, they
        // would start new series whenever a plugin's version changed.
        Labels labels = rowLabels(row);
        labels.emplace_back("name", row.name);
        labels.emplace_back("version", row.versionText);
        exposition.add(std::string(PREFIX) + "plugin_info", "gauge",
                       "A loaded plugin, with the name and version it gives", labels, "1");
    }
    // Pointers into the snapshot, which the caller keeps alive for the whole call; they let the
    // unattributed row join the plugins' rows without copying any.
    std::vector<const ZelkPluginStatistics *> rows;
    for (const ZelkPluginStatistics &row : snapshot.plugins)
        rows.push_back(&row);
    if (snapshot.haveUnattributed)
        rows.push_back(&snapshot.unattributed);
    // Overwrites count with the size of the plugin table; both loops below rely on it.
    const ZelkCounterInfo *perPlugin = zelk_plugin_counters(&count);
    for (uint32_t k = 0; k < count; ++k)
        for (const ZelkPluginStatistics *row : rows)
            addCounter(exposition, row, perPlugin[k], rowLabels(*row));
    // A registered source's posts (a camera's, say) count in its own row,
    // not in its plugin's: the same counters as zelkserver_source_*, with
    // the source's name as camera="...".
    for (uint32_t k = 0; k < count; ++k) {
        // A copy, because the table is const and shared. Just name and help are replaced, so the
        // value is still read from the same place in the row and the unit, kind and label stay as
        // they were.
        ZelkCounterInfo counter = perPlugin[k];
        const std::string name = counter.name;
        if (name.rfind("plugin_posted_", 0) != 0 && name.rfind("plugin_refused_", 0) != 0)
            continue; // a source makes no calls and keeps nothing
        // 7 is the length of "plugin_": plugin_posted_messages becomes source_posted_messages.
        // renamed must live until the addCounter calls below are done, as counter.name points into
        // it; Exposition keeps copies.
        const std::string renamed = "source_" + name.substr(7);
        counter.name = renamed.c_str();
        counter.help = name.rfind("plugin_posted_", 0) == 0 ? "The source's posts, by kind (refused ones too)"
                                                          : "The source's posts refused, by status";
        for (const ZelkPluginStatistics &source : snapshot.sources)
            addCounter(exposition, &source, counter,
                       {{"camera", source.name}, {"plugin", source.fileName}, {"id", idText(source.id)}});
    }
    // Filled by StatusEndpoint::snapshot, not by this function; an empty list adds no camera
    // families.
    addCameras(exposition, snapshot.cameras);
    return exposition.text();
}
