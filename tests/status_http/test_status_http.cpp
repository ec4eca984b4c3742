// test_status_http.cpp - the status endpoint in the real server: its answers
// and refusals, the health rule, what it keeps, slow clients, a bad
// configuration; and, in the normal build only, a real Prometheus scraping
// it and the page in a real headless Chromium.
#include <algorithm>
#include <chrono>
#include <memory>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status_http/status_harness.h"
#include "support/loopback.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Never appears in any log line, whatever happens.
const char TOKEN[] = "s3cret-token-never-logged";

std::string bearer(const std::string &token)
{
    return "Authorization: Bearer " + token;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Real services run once, in the normal build.
#define REQUIRE_REAL_SERVICE(program)                                                              \
    do {                                                                                           \
        if (SANITIZED)                                                                             \
            GTEST_SKIP() << "real services run in the normal build only";                          \
        if (access(program, X_OK) != 0)                                                            \
            GTEST_SKIP() << program << " is not installed (scripts/install-deps)";                 \
    } while (0)

json statusOf(const StatusServer &server, const std::vector<std::string> &headers = {})
{
    const HttpAnswer answer = httpRequest(server.url("/status.json"), "GET", headers);
    return json::parse(answer.body, nullptr, false);
}

std::vector<std::string> moduleFiles(const json &status)
{
    std::vector<std::string> files;
    if (status.is_object() && status["modules"].is_array())
        for (const json &module : status["modules"])
            files.push_back(module.value("file", ""));
    std::sort(files.begin(), files.end()); // the table is in the directory's order
    return files;
}

// A client on a raw socket, for requests no HTTP library would send.
class RawClient {
public:
    // from: the loopback address the client connects from (127.0.0.from).
    explicit RawClient(int port, int from = 1)
    {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | unsigned(from));
        if (from != 1 && bind(socket, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        connected = connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(socket); }

    bool send(const std::string &bytes) { return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // Whether the server has closed the connection (waits up to timeoutMs).
    bool closedByServer(int timeoutMs)
    {
        pollfd readable{socket, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0)
            return false;
        char buffer[256];
        return recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
    }

    // What the server sent until it closed or timeoutMs passed.
    std::string answer(int timeoutMs)
    {
        std::string got;
        char buffer[4096];
        for (pollfd readable{socket, POLLIN, 0}; poll(&readable, 1, timeoutMs) > 0;) {
            const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
        return got;
    }

    bool connected = false;

private:
    int socket = -1;
};

} // namespace

// What each path answers, and what the endpoint refuses, with a token set.
TEST(StatusHttp, PathsMethodsAndTokenDecideTheAnswer)
{
    StatusServer server(std::string("token ") + TOKEN + "\n");
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status != 0; }, 10000)) << server.err();

    struct Case {
        const char *method;
        std::string path;
        std::vector<std::string> headers;
        long status;
        const char *headerPart; // a header the answer must carry, or ""
    } cases[] = {
        {"GET", "/metrics", {}, 401, "WWW-Authenticate: Bearer"},
        {"GET", "/metrics", {bearer("wrong-token-of-some-length")}, 401, ""},
        {"GET", "/metrics", {bearer(std::string(TOKEN) + "x")}, 401, ""},
        {"GET", "/metrics", {"Authorization: Basic " + std::string(TOKEN)}, 401, ""},
        {"GET", "/metrics?token=wrong-token-of-some-length", {}, 401, ""},
        // A prefix of the token is no token (once compared over its length).
        {"GET", std::string("/metrics?token=") + TOKEN[0], {}, 401, ""},
        {"GET", "/metrics?token=" + std::string(TOKEN).substr(0, sizeof TOKEN - 2), {}, 401, ""},
        {"GET", "/metrics", {bearer(std::string(TOKEN).substr(0, 1))}, 401, ""},
        {"HEAD", "/metrics", {}, 401, ""},
        {"HEAD", "/status.json", {bearer("wrong-token-of-some-length")}, 401, ""},
        {"HEAD", "/healthz", {}, 200, ""},
        {"GET", "/status.json", {}, 401, ""},
        {"GET", "/", {}, 401, ""},
        {"GET", "/nothing-here", {}, 401, ""},
        {"GET", "/metrics", {bearer(TOKEN)}, 200, "Content-Type: text/plain; version=0.0.4"},
        {"GET", "/metrics", {"Authorization: bearer " + std::string(TOKEN)}, 200, ""},
        {"GET", std::string("/metrics?token=") + TOKEN, {}, 200, ""},
        {"GET", "/status.json", {bearer(TOKEN)}, 200, "Content-Type: application/json"},
        {"GET", "/", {bearer(TOKEN)}, 200, "Content-Security-Policy: default-src 'none'"},
        {"GET", "/chart.js", {bearer(TOKEN)}, 200, "Content-Type: text/javascript"},
        {"GET", "/healthz", {}, 200, ""},
        {"GET", "/nothing-here", {bearer(TOKEN)}, 404, ""},
        {"GET", "/metrics/", {bearer(TOKEN)}, 404, ""},
        {"POST", "/metrics", {bearer(TOKEN)}, 405, "Allow: GET, HEAD"},
        {"POST", "/healthz", {}, 405, "Allow: GET, HEAD"},
        {"PUT", "/status.json", {bearer(TOKEN)}, 405, ""},
        {"DELETE", "/", {}, 405, ""},
        {"OPTIONS", "/metrics", {}, 405, ""},
        {"HEAD", "/metrics", {bearer(TOKEN)}, 200, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const std::string body = std::string(c.method) == "POST" ? "throttling=0" : "";
        const HttpAnswer answer = httpRequest(server.url(c.path), c.method, c.headers, body);
        EXPECT_EQ(answer.status, c.status) << answer.error << answer.body;
        EXPECT_TRUE(contains(answer.headers, c.headerPart)) << answer.headers;
        if (std::string(c.method) == "HEAD") {
            EXPECT_TRUE(answer.body.empty());
        }
    }

    // The page passes the token it was opened with on to its own requests.
    const HttpAnswer page = httpRequest(server.url(std::string("/?token=") + TOKEN));
    EXPECT_TRUE(contains(page.body, std::string("status.js?token=") + TOKEN)) << page.body;
    EXPECT_TRUE(contains(page.body, std::string("chart.js?token=") + TOKEN)) << page.body;
    const HttpAnswer byHeader = httpRequest(server.url("/?token=wrong-token-of-some-length"), "GET", {bearer(TOKEN)});
    EXPECT_FALSE(contains(byHeader.body, "wrong-token")) << byHeader.body;

    // An absolute-form target is the same request.
    for (const std::string path : {"/healthz", "/metrics"}) {
        RawClient absolute(server.port());
        ASSERT_TRUE(absolute.send("GET http://127.0.0.1:" + std::to_string(server.port()) + path +
                                  "?token=" + TOKEN + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(contains(absolute.answer(5000), "HTTP/1.1 200 OK")) << path;
    }

    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(contains(server.err(), TOKEN)) << server.err();
    EXPECT_TRUE(contains(server.err(), "status_http.conf holds the token and every user may read it"))
        << server.err();
}

// The metrics follow Prometheus' rules, as its own checker sees them, and
// carry the table's counters with the plugins' labels.
TEST(StatusHttp, MetricsPassPromtoolAndNameEachPlugin)
{
    REQUIRE_REAL_SERVICE(PROMTOOL_PROGRAM);
    StatusServer server;
    // A label value with a quote, a backslash and (shown escaped) a line
    // feed: each escaped as the format asks, or promtool and Prometheus
    // would misread every series after it.
    std::filesystem::rename(server.dir() + "/plugins/traffic_plugin.so",
                            server.dir() + "/plugins/tra\"ffic\\plug\nin.so");
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(server.postNotices(1, "warm-up")) << server.err(); // every plugin has posted or been delivered to
    const HttpAnswer metrics = httpRequest(server.url("/metrics"));
    ASSERT_EQ(metrics.status, 200) << metrics.error;

    const std::string file = server.dir() + "/metrics.txt";
    std::ofstream(file) << metrics.body;
    const std::string report = server.dir() + "/promtool.txt";
    const int checked =
        std::system((std::string(PROMTOOL_PROGRAM) + " check metrics < " + file + " > " + report + " 2>&1").c_str());
    EXPECT_EQ(checked, 0) << readFile(report);
    EXPECT_EQ(readFile(report), "") << metrics.body;

    for (const char *part : {
             "zelkserver_build_info{version=\"" ZELK_PACKAGE_VERSION "\"} 1",
             "# TYPE zelkserver_delivered_messages_total counter",
             "zelkserver_posted_messages_total{kind=\"sourced\"}",
             "zelkserver_refused_posts_total{status=\"throttled\"}",
             "zelkserver_ready 1\n",
             "zelkserver_plugin_health{plugin=\"tra\\\"ffic\\\\plug\\\\nin.so\",id=\"0x00F10000\"} 0\n",
             "zelkserver_plugin_log_lines_total{plugin=\"status_http.so\",id=\"0x00485400\",level=\"info\"} ",
             "zelkserver_delivery_call_seconds{plugin=\"\",id=\"\",entry=\"\"} 0",
             "# TYPE process_cpu_seconds_total counter",
             "process_resident_memory_bytes ",
             "process_open_fds ",
             "process_start_time_seconds ",
             "zelkserver_throttling_active ",
             "zelkserver_allocated_bytes ",
             "zelkserver_memory_threshold_bytes ",
             "zelkserver_queue_depth ",
             "zelkserver_plugin_write_calls_total{plugin=\"tra\\\"ffic\\\\plug\\\\nin.so\",id=\"0x00F10000\"}",
             "zelkserver_plugin_posted_messages_total{plugin=\"tra\\\"ffic\\\\plug\\\\nin.so\",id=\"0x00F10000\",kind=\"sourced\"}",
             "zelkserver_plugin_inside_calls_seconds_total{plugin=\"status_http.so\",id=\"0x00485400\"}",
             "zelkserver_plugin_posted_messages_total{plugin=\"(unattributed)\",id=\"0x00000000\",kind=\"release\"}",
             "zelkserver_plugin_info{plugin=\"tra\\\"ffic\\\\plug\\\\nin.so\",id=\"0x00F10000\",name=\"Traffic\",version=\"1.0\"} 1",
         })
        EXPECT_TRUE(contains(metrics.body, part)) << part << "\n" << metrics.body;
    EXPECT_EQ(server.stop(), 0);
}

// The number after a series' name and labels in the exposition, -1 when absent.
long long seriesValue(const std::string &metrics, const std::string &series)
{
    const std::size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atoll(metrics.c_str() + at + series.size() + 2);
}

// The lines the server itself writes count by level beside the plugins' rows,
// in the metrics and the status document; a plugin's zelkserver_log lines
// stay in its own row (the log plugin warns through it at its Open). A file
// in the plugin directory that is no plugin makes the service run warn once.
TEST(StatusHttp, TheServersOwnLinesCountByLevelBesideThePlugins)
{
    StatusServer server;
    std::ofstream(server.dir() + "/plugins/not_a_library.so") << "no plugin\n";
    std::filesystem::copy_file(LOG_PLUGIN_PATH, server.dir() + "/plugins/log_plugin.so");
    ASSERT_TRUE(server.startServiceRun()) << server.err();
    ASSERT_TRUE(contains(server.err(), "not_a_library.so")) << server.err();
    ASSERT_TRUE(contains(server.err(), "log_plugin.so: log plugin says hello")) << server.err();
    const HttpAnswer metrics = httpRequest(server.url("/metrics"));
    ASSERT_EQ(metrics.status, 200) << metrics.error;
    // The server's warnings on standard error: the skipped file and the
    // log plugin's health, not the plugin's own "log_plugin.so: " line.
    const std::string log = server.err();
    const std::regex serverWarning(": Warning: (?!\\S+\\.so: )");
    const long long serverWarnings =
        std::distance(std::sregex_iterator(log.begin(), log.end(), serverWarning), std::sregex_iterator());
    ASSERT_EQ(serverWarnings, 2) << log;
    const std::string warnings = "zelkserver_log_lines_total{level=\"warning\"}";
    EXPECT_EQ(seriesValue(metrics.body, warnings), serverWarnings) << metrics.body << log;
    EXPECT_GE(seriesValue(metrics.body, "zelkserver_log_lines_total{level=\"info\"}"), 1) << metrics.body;
    EXPECT_EQ(seriesValue(metrics.body, "zelkserver_log_lines_total{level=\"error\"}"), 0) << metrics.body;
    // The plugins' own lines are their rows', not the server's.
    EXPECT_EQ(seriesValue(metrics.body, "zelkserver_plugin_log_lines_total{plugin=\"log_plugin.so\",id=\"0x00550000\",level=\"warning\"}"), 1)
        << metrics.body;
    EXPECT_GE(seriesValue(metrics.body,
                          "zelkserver_plugin_log_lines_total{plugin=\"status_http.so\",id=\"0x00485400\",level=\"info\"}"),
              1)
        << metrics.body;

    const json status = statusOf(server);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["bus"]["log_lines"].value("warning", -1), serverWarnings) << status.dump(1);
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// The shipped dashboard is Grafana's JSON, and it and the alert rules name
// only metric families the endpoint exports.
TEST(StatusHttp, DashboardAndAlertRulesNameOnlyExportedMetrics)
{
    StatusServer server;
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(server.postNotices(1, "warm-up")) << server.err();
    const HttpAnswer metrics = httpRequest(server.url("/metrics"));
    ASSERT_EQ(metrics.status, 200) << metrics.error;
    std::set<std::string> exported;
    const std::regex typeLine("^# TYPE ([a-z_]+) ", std::regex::multiline);
    for (std::sregex_iterator it(metrics.body.begin(), metrics.body.end(), typeLine), end; it != end; ++it)
        exported.insert((*it)[1]);
    ASSERT_TRUE(exported.count("zelkserver_ready") == 1) << metrics.body;

    const std::regex named("\\b(?:zelkserver|process)_[a-z_]+\\b");
    const auto namesIn = [&](const std::string &text) {
        std::set<std::string> names;
        for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
            names.insert(it->str());
        return names;
    };
    const json dashboard = json::parse(readFile(MONITORING_DIR "/zelkserver-dashboard.json"), nullptr, false);
    ASSERT_FALSE(dashboard.is_discarded());
    ASSERT_TRUE(dashboard["panels"].is_array());
    std::string expressions = dashboard["templating"].dump();
    for (const json &panel : dashboard["panels"]) {
        EXPECT_TRUE(panel["gridPos"].is_object() && panel["title"].is_string()) << panel;
        ASSERT_FALSE(panel["targets"].empty()) << panel;
        for (const json &target : panel["targets"])
            expressions += target["expr"].get<std::string>() + "\n";
    }
    for (const auto &[file, text] : {std::pair{"dashboard", expressions},
                                     std::pair{"alert rules", readFile(MONITORING_DIR "/zelkserver-alerts.yml")}}) {
        const std::set<std::string> names = namesIn(text);
        EXPECT_FALSE(names.empty()) << file;
        for (const std::string &name : names)
            EXPECT_EQ(exported.count(name), 1u) << file << " names " << name << ", which /metrics lacks";
    }
    EXPECT_EQ(server.stop(), 0);
}

// Prometheus itself scrapes the endpoint every second, with the token.
TEST(StatusHttp, PrometheusScrapesTheEndpointAndSeesDeliveries)
{
    REQUIRE_REAL_SERVICE(PROMETHEUS_PROGRAM);
    StatusServer server(std::string("token ") + TOKEN + "\n");
    ASSERT_EQ(chmod((server.dir() + "/status_http.conf").c_str(), 0600), 0);
    ASSERT_TRUE(server.start()) << server.err();
    TestPrometheus prometheus;
    ASSERT_TRUE(prometheus.start(server.port(), TOKEN)) << prometheus.log();

    const auto firstValue = [](const std::optional<json> &result) {
        return result && !result->empty() ? std::atof((*result)[0]["value"][1].get<std::string>().c_str()) : -1.0;
    };
    // Each wait lasts as long as Prometheus needs for its scrapes.
    EXPECT_TRUE(prometheus.waitFor([&] { return firstValue(prometheus.query("up{job=\"zelkserver\"}")) == 1.0; }))
        << prometheus.log();
    // The traffic plugin posts all the time: deliveries go up between scrapes.
    EXPECT_TRUE(prometheus.waitFor(
        [&] { return firstValue(prometheus.query("rate(zelkserver_delivered_messages_total[5s])")) > 0; }))
        << prometheus.log();
    EXPECT_TRUE(prometheus.waitFor([&] {
        return firstValue(
                   prometheus.query("rate(zelkserver_plugin_write_calls_total{plugin=\"traffic_plugin.so\"}[5s])")) > 0;
    }));
    prometheus.stop();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(contains(server.err(), TOKEN));
    EXPECT_FALSE(contains(server.err(), "every user may read it")) << server.err();
}

// Healthy while delivery moves; 503 with the plugin's name while one Write
// has held the delivery thread past the hang watchdog's first threshold.
TEST(StatusHttp, HealthTurnsUnavailableWhileAWriteBlocksAndBackAfter)
{
    StatusServer server;
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 10000)) << server.err();
    EXPECT_EQ(httpRequest(server.url("/healthz")).body, "ok\n");
    const HttpAnswer ready = httpRequest(server.url("/readyz"));
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.body, "ready\n");

    ASSERT_TRUE(server.holdDelivery());
    HttpAnswer held;
    EXPECT_TRUE(waitUntil([&] { return (held = httpRequest(server.url("/healthz"))).status == 503; }, 20000))
        << held.body << server.err();
    EXPECT_TRUE(contains(held.body, "plugin traffic_plugin.so ID 0x00F10000 inside Write")) << held.body;
    const json status = statusOf(server);
    EXPECT_EQ(status["health"]["ok"], false);
    EXPECT_EQ(status["delivery_call"]["plugin"], "traffic_plugin.so");

    server.releaseDelivery();
    EXPECT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 20000)) << server.err();
    EXPECT_EQ(server.stop(), 0);
}

// Readiness says what keeps the server from its work, in every view: a file
// refused at Load, and a recorder that cannot write its segments (here
// "recordings" is a plain file, as good as a volume it may not write, also
// for root) until the directory is there. /healthz stays ok throughout: the
// bus moves.
TEST(StatusHttp, ReadyzNamesEachReasonAndFollowsThePluginsHealth)
{
    StatusServer server(std::string("token ") + TOKEN + "\n");
    const std::string plugins = server.dir() + "/plugins/";
    std::filesystem::copy_file(EXAMPLE_PLUGIN_DIR "/videosource.so", plugins + "videosource.so");
    std::filesystem::copy_file(EXAMPLE_PLUGIN_DIR "/recorder.so", plugins + "recorder.so");
    std::ofstream(plugins + "broken.so") << "not a library\n";
    std::ofstream(server.dir() + "/recordings") << "in the way\n";
    ASSERT_TRUE(server.start()) << server.err();

    const std::string refused = "plugin broken.so refused at Load: skipped: ";
    const std::string recorderFailed =
        "plugin recorder.so failed: cannot create segments in recordings/: Not a directory\n";
    HttpAnswer ready;
    EXPECT_TRUE(waitUntil([&] { return contains((ready = httpRequest(server.url("/readyz"))).body, recorderFailed); },
                          20000))
        << ready.body << server.err();
    EXPECT_EQ(ready.status, 503);
    EXPECT_TRUE(ready.body.starts_with(refused)) << ready.body;
    EXPECT_EQ(httpRequest(server.url("/healthz")).status, 200);

    const HttpAnswer metrics = httpRequest(server.url("/metrics"), "GET", {bearer(TOKEN)});
    for (const char *part : {"zelkserver_ready 0\n",
                             "zelkserver_plugin_health{plugin=\"recorder.so\",id=\"0x00090000\"} 2\n",
                             "zelkserver_plugin_health{plugin=\"videosource.so\",id=\"0x00080000\"} 0\n",
                             "zelkserver_plugin_log_lines_total{plugin=\"recorder.so\",id=\"0x00090000\",level=\"error\"} 1\n"})
        EXPECT_TRUE(contains(metrics.body, part)) << part << "\n" << metrics.body;
    const json status = statusOf(server, {bearer(TOKEN)});
    EXPECT_EQ(status["ready"]["ready"], false);
    EXPECT_EQ(status["ready"]["reasons"].size(), 2u) << status["ready"];
    for (const json &module : status["modules"])
        if (module["file"] == "recorder.so")
            EXPECT_EQ(module["health"]["state"], "failed") << module;
    // Said once, not at every frame.
    const std::string log = server.err();
    EXPECT_EQ(log.find("recorder.so: cannot create"), log.rfind("recorder.so: cannot create")) << log;
    EXPECT_TRUE(contains(log, "plugin recorder.so health failed: cannot create segments")) << log;

    // Once it can write, the recorder is ok again; the refusal stays until
    // the next start.
    std::filesystem::remove(server.dir() + "/recordings");
    std::filesystem::create_directory(server.dir() + "/recordings");
    EXPECT_TRUE(waitUntil([&] { return !contains((ready = httpRequest(server.url("/readyz"))).body, "recorder.so"); },
                          20000))
        << ready.body << server.err();
    EXPECT_EQ(ready.status, 503);
    EXPECT_TRUE(ready.body.starts_with(refused)) << ready.body;
    EXPECT_TRUE(contains(httpRequest(server.url("/metrics"), "GET", {bearer(TOKEN)}).body,
                         "zelkserver_plugin_health{plugin=\"recorder.so\",id=\"0x00090000\"} 0\n"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(contains(server.err(), "plugin recorder.so health ok")) << server.err();
    EXPECT_FALSE(std::filesystem::is_empty(server.dir() + "/recordings"));
}

// status.json and the page rendered on the server: the modules with their
// descriptions and counters, and the core's last 50 notices with times.
TEST(StatusHttp, StatusDocumentAndPageShowModulesAndTheLastFiftyNotices)
{
    StatusServer server;
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(server.postNotices(55, "jump")) << server.err();

    const json status = statusOf(server);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(moduleFiles(status), (std::vector<std::string>{"notice_poster.so", "status_http.so", "traffic_plugin.so"}))
        << status.dump(2);
    const json &notices = status["notices"];
    ASSERT_EQ(notices.size(), 50u) << notices.dump(2);
    EXPECT_EQ(notices[0]["text"], "jump 6");
    EXPECT_EQ(notices[49]["text"], "jump 55");
    EXPECT_TRUE(contains(notices[49]["time"].get<std::string>(), "T")) << notices[49];
    EXPECT_GT(notices[49]["time_ms"].get<int64_t>(), 0);
    for (const json &module : status["modules"]) {
        if (module["file"] != "traffic_plugin.so")
            continue;
        EXPECT_EQ(module["id"], "0x00F10000");
        EXPECT_EQ(module["description"]["name"], "Traffic");
        EXPECT_EQ(module["description"]["summary"], "Keeps the bus busy for the status tests");
        EXPECT_GT(module["counters"]["plugin_posted_messages"]["sourced"].get<uint64_t>(), 0u) << module.dump(2);
        EXPECT_GT(module["counters"]["plugin_write_calls"].get<uint64_t>(), 0u) << module.dump(2);
    }
    EXPECT_TRUE(status["throttling"]["enabled"].is_boolean()) << status.dump(2);
    EXPECT_TRUE(status["bus"]["delivered_messages"].is_number()) << status.dump(2);

    // Without JavaScript the page already holds the table and the notices.
    const HttpAnswer page = httpRequest(server.url("/"));
    EXPECT_TRUE(contains(page.body, "<td>traffic_plugin.so</td><td class=\"id\">0x00F10000</td>"
                                    "<td>Traffic 1.0: Keeps the bus busy for the status tests</td>"))
        << page.body;
    EXPECT_TRUE(contains(page.body, "jump 55</li>")) << page.body;
    EXPECT_EQ(server.stop(), 0);
}

// A client that never finishes its request is dropped at the request time
// limit (also when it keeps trickling bytes), others are served meanwhile,
// and the server stops on time with such a client connected.
TEST(StatusHttp, SlowClientsAreDroppedAndDoNotHoldTheServer)
{
    StatusServer server;
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 10000)) << server.err();

    RawClient stalled(server.port());
    RawClient trickling(server.port());
    ASSERT_TRUE(stalled.connected && trickling.connected);
    ASSERT_TRUE(stalled.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    ASSERT_TRUE(trickling.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    EXPECT_EQ(httpRequest(server.url("/healthz")).status, 200);

    // A byte every 200 ms keeps the connection from ever being idle.
    bool trickleDropped = false;
    for (int step = 0; step < 100 && !trickleDropped; ++step)
        trickleDropped = !trickling.send("a") || trickling.closedByServer(200);
    EXPECT_TRUE(trickleDropped);
    EXPECT_TRUE(stalled.closedByServer(15000));

    RawClient lingering(server.port());
    ASSERT_TRUE(lingering.send("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(server.stop(15000), 0) << server.err();
}

// 2,000 trickling connections from 125 addresses once took every slot: no
// liveness probe got through. One address holds at most 4 connections;
// beyond the 32 for any path, probe slots answer only the probe paths; a
// newcomer takes the place of the connection waiting longest for its
// request, so a probe gets through while hundreds of tricklers from many
// loopback addresses (127.0.0.x) keep arriving.
TEST(StatusHttp, ProbesGetThroughWhileManyAddressesHoldTricklingConnections)
{
    StatusServer server;
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 10000)) << server.err();
    const std::string partial = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

    // One address: four connections held, the rest closed at once.
    std::vector<std::unique_ptr<RawClient>> one;
    for (int k = 0; k < 8; ++k) {
        one.push_back(std::make_unique<RawClient>(server.port(), 200));
        ASSERT_TRUE(one.back()->connected);
        one.back()->send(partial);
    }
    const auto closedNow = [&] {
        int closed = 0;
        for (auto &client : one)
            closed += client->closedByServer(0) ? 1 : 0;
        return closed;
    };
    // The four held are dropped only at the header deadline (2 s here).
    waitUntil([&] { return closedNow() >= 4; }, 1500);
    EXPECT_EQ(closedNow(), 4) << "connections from one address beyond its limit";
    one.clear();

    // The slots for any path full: a connection beyond them answers only
    // the probe paths.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int address = 10; address < 18; ++address)
        for (int k = 0; k < 4; ++k) {
            held.push_back(std::make_unique<RawClient>(server.port(), address));
            held.back()->send(partial);
        }
    for (const char *path : {"/metrics", "/healthz", "/readyz"}) {
        SCOPED_TRACE(path);
        RawClient extra(server.port(), 30);
        ASSERT_TRUE(extra.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string answer = extra.answer(5000);
        EXPECT_EQ(contains(answer, "HTTP/1.1 503") && contains(answer, "only the health paths"),
                  std::string(path) == "/metrics")
            << answer;
    }

    // Wave after wave of tricklers from 100 addresses: every probe answered.
    int answered = 0;
    for (int probe = 0; probe < 13; ++probe) {
        for (int address = 40 + probe * 7; address < 47 + probe * 7; ++address)
            for (int k = 0; k < 4; ++k) {
                held.push_back(std::make_unique<RawClient>(server.port(), address));
                held.back()->send(partial);
            }
        answered += httpRequest(server.url("/healthz")).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, 13) << server.err();
    held.clear();
    EXPECT_EQ(server.stop(), 0);
}

// 10,000 wrong tokens once left no trace: each is counted in the metrics,
// and the log gets one line a minute at most with the count and the last
// client's address (never the token).
TEST(StatusHttp, WrongTokensAreCountedAndLoggedAtMostOnceAMinute)
{
    const auto began = std::chrono::steady_clock::now();
    StatusServer server(std::string("token ") + TOKEN + "\n");
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 10000)) << server.err();
    EXPECT_EQ(httpRequest(server.url("/metrics")).status, 401); // no token at all: not a guess
    for (int k = 0; k < 100; ++k) {
        const HttpAnswer refused = k % 2 == 0 ? httpRequest(server.url("/metrics"), "GET", {bearer("guess-" + std::to_string(k))})
                                              : httpRequest(server.url("/status.json?token=guess-" + std::to_string(k)));
        ASSERT_EQ(refused.status, 401);
    }
    const HttpAnswer metrics = httpRequest(server.url("/metrics"), "GET", {bearer(TOKEN)});
    EXPECT_TRUE(contains(metrics.body, "# TYPE zelkserver_http_token_failures_total counter\n"
                                       "zelkserver_http_token_failures_total 100\n"))
        << metrics.body;
    const std::string line = "requests refused for a wrong token";
    ASSERT_TRUE(waitUntil([&] { return contains(server.err(), line); }, 10000)) << server.err();
    EXPECT_TRUE(contains(server.err(), line + ", the last from 127.0.0.1")) << server.err();
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.err();
    std::size_t lines = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++lines;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    EXPECT_LE(lines, 1u + std::size_t(minutes.count())) << log;
    EXPECT_FALSE(contains(log, "guess-")) << log;
}

// The thread of the server named name ("zelk scheduler"); 0 when none is.
pid_t threadNamed(pid_t pid, const std::string &name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks))
        if (readFile(task.path().string() + "/comm") == name + "\n")
            return pid_t(std::stol(task.path().filename().string()));
    return 0;
}

// /healthz once said ok while the scheduler thread hung (in a send to the
// service manager): held on its own (stopped under ptrace, the others
// running), its cycle stands still and /healthz says so with its age; once
// it runs again the endpoint is healthy again.
TEST(StatusHttp, HealthTurnsUnavailableWhileTheSchedulerThreadIsHeld)
{
    StatusServer server;
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 10000)) << server.err();
    const pid_t scheduler = threadNamed(server.pid(), "zelk scheduler");
    ASSERT_GT(scheduler, 0);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, scheduler, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, scheduler, nullptr, nullptr), 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(scheduler, &status, __WALL), scheduler);

    HttpAnswer held;
    EXPECT_TRUE(waitUntil([&] { return (held = httpRequest(server.url("/healthz"))).status == 503; }, 30000))
        << held.body << server.err();
    EXPECT_TRUE(contains(held.body, "the scheduler thread is held up: its last cycle was ")) << held.body;
    EXPECT_TRUE(contains(held.body, " s ago (limit 5.0 s)")) << held.body;

    ASSERT_EQ(ptrace(PTRACE_DETACH, scheduler, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_TRUE(waitUntil([&] { return httpRequest(server.url("/healthz")).status == 200; }, 10000)) << server.err();
    EXPECT_EQ(server.stop(), 0);
}

// A port taken at Open once left the server without its endpoint for good:
// Open still fails (its code says so), and the endpoint tries again from
// its own thread until the port is free.
TEST(StatusHttp, ATakenPortIsTriedAgainUntilItIsFree)
{
    StatusServer server;
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(server.port()));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_TRUE(server.start(false)) << server.err();
    const std::string port = std::to_string(server.port());
    EXPECT_TRUE(waitUntil([&] { return contains(server.err(), "status_http.so ID 0x00485400 Open returned 1"); }, 10000))
        << server.err();
    EXPECT_TRUE(contains(server.err(), "cannot listen on 127.0.0.1 port " + port)) << server.err();
    EXPECT_TRUE(contains(server.err(), "http: trying again in 1 s, then at most every 30 s")) << server.err();

    close(taken);
    EXPECT_TRUE(waitUntil([&] { return contains(server.err(), "serving http://127.0.0.1:" + port + "/"); }, 60000))
        << server.err();
    EXPECT_EQ(httpRequest(server.url("/healthz")).status, 200) << server.err();
    EXPECT_EQ(server.stop(), 0);
}

// A bad line fails Load and the log names it (never a token's value); an
// address the endpoint cannot listen on fails Open with the reason, after
// the warning that a non-loopback address has no token.
TEST(StatusHttp, BadConfigurationFailsLoadNamingTheLine)
{
    struct Case {
        std::string config;
        const char *named; // what the log line must say
    } cases[] = {
        {"port 70000\n", "status_http.conf line 1 \"port 70000\": expected a whole number from 1 to 65535"},
        {"colour blue\n", "status_http.conf line 1 \"colour\": unknown key"},
        // A misspelled token key: its value is not shown; a byte-order mark is skipped.
        {std::string("\xEF\xBB\xBFtokn ") + TOKEN + "\n", "status_http.conf line 1 \"tokn\": unknown key"},
        {"port 9000\x1b[2J\n", "status_http.conf line 1: holds a control character"},
        {"# comment\n\nlisten localhost\n", "status_http.conf line 3 \"listen localhost\": expected a numeric"},
        {"port\n", "status_http.conf line 1 \"port\": no value"},
        {"port 9000\nport 9001\n", "status_http.conf line 2 \"port 9001\": repeats the key of line 1"},
        {std::string("token ") + TOKEN + "\ntoken " + TOKEN + "\n",
         "status_http.conf line 2 \"token ...\": repeats the key of line 1"},
        {"token short\n", "status_http.conf line 1 \"token ...\": a token needs at least 16 characters"},
        {std::string("token ") + TOKEN + "/+\n", "status_http.conf line 1 \"token ...\": a token may hold only"},
        {std::string("port 9000\ntoken ") + TOKEN + std::string("\0x", 2) + "\n",
         "status_http.conf line 2: holds a NUL byte"},
        {"listen 127.0.0.1\xff\n", "status_http.conf line 1: is not UTF-8 text"},
        {"request_timeout 0\n", "status_http.conf line 1 \"request_timeout 0\": expected a whole number from 1 to 300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        const std::unique_ptr<StatusServer> server = StatusServer::withConfigFile(c.config);
        ASSERT_TRUE(server->start()) << server->err();
        EXPECT_EQ(server->stop(), 0);
        const std::string log = server->err();
        EXPECT_TRUE(contains(log, c.named)) << log;
        EXPECT_TRUE(contains(log, "plugin status_http.so load returned 1")) << log;
        EXPECT_FALSE(contains(log, TOKEN)) << log;
    }

    // A directory where the file should be is refused without being read.
    const std::unique_ptr<StatusServer> directory = StatusServer::withConfigFile(std::string());
    std::filesystem::create_directory(directory->dir() + "/status_http.conf");
    ASSERT_TRUE(directory->start()) << directory->err();
    EXPECT_EQ(directory->stop(), 0);
    EXPECT_TRUE(contains(directory->err(), "status_http.conf: not a regular file")) << directory->err();

    // 192.0.2.1 is a documentation address no machine has: nothing listens.
    StatusServer unreachable("listen 192.0.2.1\n");
    ASSERT_TRUE(unreachable.start()) << unreachable.err();
    EXPECT_EQ(unreachable.stop(), 0);
    EXPECT_TRUE(contains(unreachable.err(), "listening on 192.0.2.1 without a token")) << unreachable.err();
    EXPECT_TRUE(contains(unreachable.err(), "cannot listen on 192.0.2.1 port")) << unreachable.err();
}

// A reload (SIGHUP) reads status_http.conf again: a valid file is applied
// (a new token at once, a new port by listening there), a faulty one leaves
// the settings as they were and names the file and line; the plugin says
// which in its "reload: " line, and no line shows a token.
TEST(StatusHttp, ReloadAppliesAValidFileAndKeepsTheOldOneOnAFault)
{
    StatusServer server(std::string("token ") + TOKEN + "\n");
    ASSERT_TRUE(server.start()) << server.err();
    const std::string newToken = "another-token-never-logged";
    const int newPort = freePort();
    auto metrics = [&](int port, const std::string &token) {
        return httpRequest("http://127.0.0.1:" + std::to_string(port) + "/metrics", "GET", {bearer(token)}).status;
    };
    auto reloadWith = [&](const std::string &file, const std::string &says) {
        std::ofstream(server.dir() + "/status_http.conf", std::ios::trunc) << file;
        const std::size_t before = server.err().size();
        server.signal(SIGHUP);
        return waitUntil([&] { return server.err().find(says, before) != std::string::npos; });
    };
    ASSERT_EQ(metrics(server.port(), TOKEN), 200);

    const std::string samePort = "port " + std::to_string(server.port()) + "\nrequest_timeout 2\n";
    ASSERT_TRUE(reloadWith(samePort + "token " + newToken + "\n", "reload: applied status_http.conf")) << server.err();
    EXPECT_EQ(metrics(server.port(), newToken), 200);
    EXPECT_EQ(metrics(server.port(), TOKEN), 401) << "the old token is refused";

    ASSERT_TRUE(reloadWith("port 70000\n", "reload: kept the old settings, status_http.conf line 1 \"port 70000\""))
        << server.err();
    EXPECT_EQ(metrics(server.port(), newToken), 200);

    ASSERT_TRUE(reloadWith("port " + std::to_string(newPort) + "\ntoken " + newToken + "\n",
                           "reload: applied status_http.conf (127.0.0.1:" + std::to_string(newPort)))
        << server.err();
    EXPECT_EQ(metrics(newPort, newToken), 200);
    EXPECT_EQ(metrics(server.port(), newToken), 0) << "nothing listens on the old port";
    EXPECT_TRUE(contains(server.err(), "reloaded: status_http.so: applied status_http.conf")) << server.err();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(contains(server.err(), TOKEN)) << server.err();
    EXPECT_FALSE(contains(server.err(), newToken)) << server.err();
}

// The page in a real headless Chromium: after two updates from status.json
// the table lists the plugins and both charts hold data points.
TEST(StatusHttp, PageInHeadlessChromiumShowsPluginsAndLiveCharts)
{
    REQUIRE_REAL_SERVICE(CHROMIUM_PROGRAM);
    StatusServer server(std::string("token ") + TOKEN + "\n");
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(server.postNotices(3, "memory-note")) << server.err();
    HeadlessBrowser browser;
    ASSERT_TRUE(browser.open(server.url(std::string("/?token=") + TOKEN))) << browser.log();

    ASSERT_TRUE(browser.waitFor("Number(document.body.dataset.updates) >= 2"))
        << browser.evaluate("document.body.outerHTML") << browser.log();
    const json rows = browser.evaluate(
        "Array.from(document.querySelectorAll('#plugins tbody tr'), r => Array.from(r.cells, c => c.textContent))");
    ASSERT_TRUE(rows.is_array()) << rows;
    std::vector<std::string> files;
    for (const json &row : rows)
        files.push_back(row[0].get<std::string>());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"notice_poster.so", "status_http.so", "traffic_plugin.so"})) << rows;
    for (const json &row : rows)
        if (row[0] == "traffic_plugin.so") {
            EXPECT_EQ(row[1], "0x00F10000");
            EXPECT_TRUE(contains(row[2].get<std::string>(), "Traffic")) << row;
            EXPECT_EQ(row[4], "ok") << row; // health
            EXPECT_NE(row[6], "0") << row;  // deliveries
        }

    // The charts draw on canvases: their data is read from the Chart objects.
    ASSERT_TRUE(browser.waitFor("Chart.getChart('messages-chart').data.datasets[0].data.length >= 2 && "
                                "Chart.getChart('memory-chart').data.datasets[0].data.length >= 2"))
        << browser.log();
    EXPECT_EQ(browser.evaluate("Chart.getChart('messages-chart').data.datasets[0].data.some(v => v > 0)"), json(true));
    // The memory scale follows the allocation: a threshold far above it is
    // given as a number instead of a line that flattens the chart.
    const json memory = browser.evaluate(
        "(() => { const c = Chart.getChart('memory-chart'); return {drawn: c.data.datasets[1].data.length, "
        "top: c.scales.y.max, allocated: Math.max(...c.data.datasets[0].data), "
        "note: document.getElementById('memory-threshold').textContent}; })()");
    ASSERT_TRUE(memory.is_object()) << memory;
    if (memory["drawn"].get<int>() == 0) {
        EXPECT_TRUE(contains(memory["note"].get<std::string>(), "far above: not drawn")) << memory;
        EXPECT_LT(memory["top"].get<double>(), 4 * memory["allocated"].get<double>() + 1) << memory;
    } else {
        EXPECT_EQ(memory["note"], "") << memory;
    }
    EXPECT_EQ(browser.evaluate("document.getElementById('health').textContent"), json("ok"));
    EXPECT_EQ(browser.evaluate("document.getElementById('ready').textContent"), json("ready"));
    EXPECT_TRUE(contains(browser.evaluate("document.getElementById('notices').textContent").dump(), "memory-note 3"));
    EXPECT_TRUE(browser.screenshot(STATUS_SCREENSHOT_PATH));
    browser.close();
    EXPECT_EQ(server.stop(), 0);
}

// A plugin the server's quarantine kept out is listed in the status document
// with its record, and is not among the modules.
TEST(StatusHttp, StatusDocumentListsQuarantinedPlugins)
{
    StatusServer server;
    std::ofstream(server.dir() + "/quarantine.state")
        << quarantineRecord("quarantined 1798950000 SIGSEGV Open 1", server.dir() + "/plugins/notice_poster.so");
    ASSERT_TRUE(server.start()) << server.err();
    const json status = statusOf(server);
    EXPECT_EQ(moduleFiles(status), (std::vector<std::string>{"status_http.so", "traffic_plugin.so"})) << status.dump(2);
    ASSERT_EQ(status["quarantined"].size(), 1u) << status.dump(2);
    const json &plugin = status["quarantined"][0];
    EXPECT_EQ(plugin["file"], "notice_poster.so");
    EXPECT_EQ(plugin["entry"], "Open");
    EXPECT_EQ(plugin["signal"], "SIGSEGV");
    EXPECT_EQ(plugin["crashes"], 1);
    EXPECT_EQ(plugin["crashed_at"], "2027-01-03T04:20:00.000Z");
    EXPECT_EQ(plugin["reason"], "it crashed the server in Open (SIGSEGV) at 2027-01-03 04:20:00 UTC");
    EXPECT_EQ(server.stop(), 0);
}
