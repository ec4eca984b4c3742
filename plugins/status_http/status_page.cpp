// status_page.cpp - statusPage: HTML of one status document.
#include "status_page.h"

#include <cstdio>

using nlohmann::json;

namespace {

// Replaces both kinds of quote as well, so the result fits element text and quoted attributes
// alike. Each input character is looked at once, so the ampersands written here are not escaped
// again; calling it twice on a text would do that. Bytes of multibyte UTF-8 characters pass
// through unchanged.
std::string escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Reads a counter that has no label. One the server did not fill is absent from the document and
// shows as 0.
uint64_t count(const json &counters, const char *key)
{
    const auto found = counters.find(key);
    return found != counters.end() && found->is_number() ? found->get<uint64_t>() : 0;
}

// Adds up a labelled family, so values of 3 and 4 under two labels give 7. An absent key, or a
// counter without labels, gives 0; count is the one for those.
uint64_t total(const json &counters, const char *key)
{
    uint64_t sum = 0;
    const auto found = counters.find(key);
    if (found != counters.end() && found->is_object())
        for (const auto &value : found->items())
            sum += value.value().get<uint64_t>();
    return sum;
}

// Takes the JSON value rather than a number because null stands for an unknown amount. 1572864
// bytes become "1.5 MiB".
std::string megabytes(const json &bytes)
{
    if (!bytes.is_number())
        return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes.get<double>() / (1024.0 * 1024.0));
    return text;
}

// The text is escaped here, so callers pass it raw. The kind goes into the class attribute as it
// is and must stay a plain class name, never text supplied by a plugin.
std::string cell(const std::string &text, const char *kind = "")
{
    return std::string("<td") + (kind[0] != '\0' ? std::string(" class=\"") + kind + "\"" : "") + ">" +
           escaped(text) + "</td>";
}

// Name "Demo", version "1.2" and summary "Counts frames" become "Demo 1.2: Counts frames"; an
// empty part drops out together with its separator. A plugin without a description gets an empty
// cell.
std::string descriptionText(const json &description)
{
    if (!description.is_object())
        return std::string();
    std::string text = description.value("name", "");
    const std::string version = description.value("version", "");
    const std::string summary = description.value("summary", "");
    if (!version.empty())
        text += " " + version;
    if (!summary.empty())
        text += ": " + summary;
    return text;
}

// Gives the state alone, or the state, a colon and the reason when there is one. A null health,
// from a row that has none, reads "unknown".
std::string healthText(const json &health)
{
    if (!health.is_object())
        return "unknown";
    const std::string reason = health.value("reason", "");
    return health.value("state", "ok") + (reason.empty() ? std::string() : ": " + reason);
}

// Rounds to a whole percent, 74.6 to "75 %". The dash keeps "no share known" apart from a measured
// "0 %".
std::string shareText(const json &share)
{
    if (!share.is_number())
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.0f %%", share.get<double>());
    return text;
}

// The file of the plugin with the largest share of delivery time ("" when
// no plugin took any).
std::string busiestOf(const json &modules)
{
    std::string busiest;
    // Starting at zero with a strict comparison means a plugin that took no time is never picked,
    // and of two equal shares the earlier row wins.
    double most = 0;
    for (const json &module : modules) {
        // Indexing a const json needs the key to be there, unlike value(), which falls back to a
        // default. moduleOf writes this key for each module, null included.
        const json &share = module["delivery_share_percent"];
        if (share.is_number() && share.get<double>() > most) {
            most = share.get<double>();
            busiest = module.value("file", "");
        }
    }
    return busiest;
}

// The columns page/status.js draws, in the same order and form.
std::string pluginRow(const json &module, bool busiest)
{
    const json &c = module["counters"];
    char inside[32];
    // The key ends in "_seconds" because statusJson has already turned the milliseconds into
    // seconds. The default of 0.0 also makes value() return a double, as the format needs.
    std::snprintf(inside, sizeof inside, "%.1f s", c.value("plugin_inside_calls_seconds", 0.0));
    // The code that Open returned is shown only for an opened plugin, as "yes (0)".
    const std::string opened =
        module.value("opened", false) ? "yes (" + std::to_string(module.value("open_code", 0)) + ")" : "no";
    const json &health = module["health"];
    // Forms the cell's class, such as "health-ok" or "health-unknown", so the style sheet's class
    // names depend on the state texts.
    const std::string state = health.is_object() ? health.value("state", "ok") : "unknown";
    // The eleven cells have to follow the order of the table head in statusPage. Deliveries are
    // the Write and IOCTL calls together; posts and refusals are labelled families and so go
    // through total, where count would show 0.
    return std::string(busiest ? "<tr class=\"busiest\">" : "<tr>") + cell(module.value("file", "")) +
           cell(module.value("id", ""), "id") + cell(descriptionText(module["description"])) + cell(opened) +
           cell(healthText(health), ("health-" + state).c_str()) +
           cell(shareText(module["delivery_share_percent"]), "number") +
           cell(std::to_string(count(c, "plugin_write_calls") + count(c, "plugin_ioctl_calls")), "number") +
           cell(std::to_string(total(c, "plugin_posted_messages")), "number") +
           cell(std::to_string(total(c, "plugin_refused_posts")), "number") +
           cell(std::to_string(count(c, "plugin_kept_payloads")) + " (" +
                    std::to_string(count(c, "plugin_kept_payloads_bytes")) + " bytes)",
                "number") +
           cell(inside, "number") + "</tr>\n";
}

// The columns page/status.js draws for a camera, in the same order and form.
std::string cameraRow(const json &camera)
{
    const bool connected = camera.value("connected", false);
    char frames[32];
    std::snprintf(frames, sizeof frames, "%.1f", camera.value("frames_per_second", 0.0));
    char bytes[32];
    // Bytes per second are a floating-point rate, shown without decimals; frames keep one because
    // their rates are small.
    std::snprintf(bytes, sizeof bytes, "%.0f", camera.value("bytes_per_second", 0.0));
    const json &segment = camera["last_segment"];
    // The segment is null until the camera has closed one, so its type is tested before its fields
    // are read.
    const std::string segmentText = segment.is_object()
                                        ? segment.value("end", "") + "  " + segment.value("path", "")
                                        : std::string("none yet");
    // Seven cells, in the order of the camera table's head in statusPage. The default for the
    // dropped frames is a uint64_t because value() returns the type of its default, and a plain 0
    // would narrow the count to int.
    return "<tr>" + cell(camera.value("name", "")) + cell(camera.value("plugin", "")) +
           cell(connected ? "yes" : "no", connected ? "health-ok" : "health-failed") + cell(frames, "number") +
           cell(bytes, "number") + cell(std::to_string(camera.value("dropped_frames", uint64_t(0))), "number") +
           cell(segmentText) + "</tr>\n";
}

std::string factsOf(const json &status)
{
    // Both are null together, when the server's statistics could not be read, and the facts that
    // depend on them then say "unknown".
    const json &throttling = status["throttling"];
    const json &bus = status["bus"];
    // Only the value is escaped; label and id are literals from the calls below. Each id must stay
    // unique in the page.
    const auto fact = [](const char *label, const char *id, const std::string &value) {
        return std::string("<div>") + label + " <span id=\"" + id + "\">" + escaped(value) + "</span></div>";
    };
    std::string throttlingText = "unknown";
    std::string memoryText = "unknown";
    if (throttling.is_object()) {
        throttlingText = std::string(throttling.value("enabled", false) ? "enabled" : "disabled") + ", " +
                         (throttling.value("active", false) ? "throttling now" : "not throttling");
        // The two amounts are converted separately, so an unknown allocation still shows its
        // threshold, as "unknown of 512.0 MiB".
        memoryText = megabytes(throttling["allocated_bytes"]) + " of " + megabytes(throttling["threshold_bytes"]);
    }
    const json &uptime = status["server"]["uptime_seconds"];
    return "<section class=\"facts\">" +
           fact("Uptime", "uptime", uptime.is_number() ? std::to_string(uptime.get<uint64_t>()) + " s" : "unknown") +
           fact("Throttling", "throttling", throttlingText) + fact("Allocated", "memory", memoryText) +
           fact("Queue depth", "queue", bus.is_object() ? std::to_string(count(bus, "queue_depth")) : "unknown") +
           fact("Delivered", "delivered",
                bus.is_object() ? std::to_string(count(bus, "delivered_messages")) : "unknown") +
           "</section>\n";
}

std::string noticesOf(const json &notices)
{
    std::string items;
    // The document lists notices oldest first; walking it backwards puts the newest on top.
    for (auto notice = notices.rbegin(); notice != notices.rend(); ++notice)
        items += "<li>" + escaped((*notice)["time"].get<std::string>() + "  " + (*notice)["text"].get<std::string>()) +
                 "</li>";
    return items.empty() ? "<li>none yet</li>" : items;
}

} // namespace

// Needs a complete document from statusJson: the keys read by index have to exist, and get throws
// when a value has another type.
std::string statusPage(const json &status, const std::string &assetQuery, bool withCharts)
{
    const bool healthy = status["health"]["ok"].get<bool>();
    const json &ready = status["ready"];
    // Reasons are appended to the verdict, as in "not ready; first reason; second reason".
    std::string readyText = ready["ready"].get<bool>() ? "ready" : "not ready";
    for (const json &reason : ready["reasons"])
        readyText += "; " + reason.get<std::string>();
    const std::string busiest = busiestOf(status["modules"]);
    std::string rows;
    // The row is marked by file name. The test for an empty name keeps rows from being marked when
    // no plugin took any time.
    for (const json &module : status["modules"])
        rows += pluginRow(module, !busiest.empty() && module.value("file", "") == busiest);
    std::string cameraRows;
    for (const json &camera : status["cameras"])
        cameraRows += cameraRow(camera);
    // The query lands inside quoted attributes, where a bare quote or ampersand in it could break
    // the address.
    const std::string query = escaped(assetQuery);
    // Deferred scripts run in document order once the page is parsed, so chart.js has to stand
    // before status.js for the library to be ready. Nothing is written inline, because PAGE_POLICY
    // allows scripts and styles only from the page's own origin. Without the library its script
    // element is left out, while the chart areas remain.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>zelkserver status</title>\n"
           "<link rel=\"stylesheet\" href=\"status.css" + query + "\">\n" +
           (withCharts ? "<script src=\"chart.js" + query + "\" defer></script>\n" : std::string()) +
           "<script src=\"status.js" + query + "\" defer></script>\n"
           "</head>\n<body data-updates=\"0\">\n"
           "<header><h1>zelkserver</h1><span>version " + escaped(status["server"]["version"].get<std::string>()) +
           "</span><span id=\"health\" class=\"badge " + (healthy ? "ok" : "bad") + "\">" +
           escaped(status["health"]["reason"].get<std::string>()) + "</span><span id=\"ready\" class=\"badge " +
           (ready["ready"].get<bool>() ? "ok" : "bad") + "\">" + escaped(readyText) +
           "</span></header>\n<main>\n" +
           factsOf(status) +
           "<section class=\"charts\">"
           "<div><h2>Messages per second</h2><div class=\"chart\"><canvas id=\"messages-chart\"></canvas></div></div>"
           "<div><h2>Allocated memory and the throttling threshold <span id=\"memory-threshold\"></span></h2>"
           "<div class=\"chart\">"
           "<canvas id=\"memory-chart\"></canvas></div></div></section>\n"
           "<section><h2>Plugins</h2><table id=\"plugins\"><thead><tr><th>File</th><th>ID</th><th>Description</th>"
           "<th>Opened</th><th>Health</th><th class=\"number\">Share of delivery time (last minute)</th>"
           "<th class=\"number\">Deliveries</th><th class=\"number\">Posts</th>"
           "<th class=\"number\">Refusals</th><th class=\"number\">Kept payloads</th>"
           "<th class=\"number\">Time inside calls</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody></table></section>\n"
           "<section><h2>Cameras</h2><table id=\"cameras\"><thead><tr><th>Camera</th><th>Plugin</th>"
           "<th>Connected</th><th class=\"number\">Frames/s</th><th class=\"number\">Bytes/s</th>"
           "<th class=\"number\">Dropped frames</th><th>Last segment</th></tr></thead>\n<tbody>\n" +
           cameraRows + "</tbody></table></section>\n"
           "<section><h2>Recent notices</h2><ul id=\"notices\">" + noticesOf(status["notices"]) + "</ul></section>\n"
           "</main>\n<footer>Updated <span id=\"updated\">when the page was loaded</span>. "
           "<noscript>Without JavaScript the page shows the state at the time it was loaded: reload it for a newer one."
           "</noscript></footer>\n</body>\n</html>\n";
}
