// status_harness.h - the status endpoint's tests: a server with the plugin
// and its fixtures, an HTTP client, a real Prometheus and a real headless
// Chromium, all on 127.0.0.1.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server_process.h"

constexpr const char *PROMETHEUS_PROGRAM = "/usr/bin/prometheus";
constexpr const char *PROMTOOL_PROGRAM = "/usr/bin/promtool";
constexpr const char *CHROMIUM_PROGRAM = "/usr/bin/chromium";

// One answer as libcurl received it; status 0 when there was none.
struct HttpAnswer {
    long status = 0;
    std::string headers; // the header lines as sent
    std::string body;
    std::string error;   // libcurl's, when status is 0
};

// One request with libcurl; method "HEAD" sends no body back.
HttpAnswer httpRequest(const std::string &url, const std::string &method = "GET",
                       const std::vector<std::string> &headers = {}, const std::string &body = std::string());

// A copy of the server in a temporary directory with status_http.so, the
// traffic plugin and the notice poster in plugins/, and status_http.conf:
// "port <free port>" and "request_timeout 2" ahead of the extra lines.
class StatusServer {
public:
    explicit StatusServer(const std::string &extraConfig = std::string());
    // The file as it is, without the lines above (for bad configurations).
    static std::unique_ptr<StatusServer> withConfigFile(const std::string &wholeFile);

    int port() const { return listenPort; }
    // The running server's process (0 before start).
    pid_t pid() const { return run ? run->pid() : 0; }
    std::string url(const std::string &path) const;
    // Starts `zelkserver -d`; true once it waits for its key (as long as it runs).
    // Moves to another port when its own was taken meanwhile, unless told not to.
    bool start(bool movesOffATakenPort = true);
    // Starts `zelkserver -f` instead; true once it has started (stop() sends SIGTERM).
    bool startServiceRun();
    // Ends the run through end of input; the exit status, -1 when late.
    int stop(int timeoutMs = 30000);
    std::string err() { return run ? run->err() : std::string(); }
    const std::string &dir() const { return copy.dir(); }
    // Sends the running server a signal (SIGHUP: a reload).
    void signal(int number);

    // Asks the notice poster for count core-style notices "tag 1" .. "tag count".
    bool postNotices(int count, const std::string &tag);
    // Holds the traffic plugin's next Write until release(); true once it is held.
    bool holdDelivery();
    void releaseDelivery();

private:
    StatusServer(const std::string &wholeFile, int port);

    ServerCopy copy;
    void moveToAnotherPort(); // a new freePort() in the config file
    int listenPort;
    bool portChosenHere = false; // the config file's port is freePort()'s
    std::unique_ptr<Launched> run;
    bool serviceRun = false;
};

// A Prometheus with its own config and data directory on a free port,
// scraping one target every second.
class TestPrometheus {
public:
    TestPrometheus();
    ~TestPrometheus();
    TestPrometheus(const TestPrometheus &) = delete;
    TestPrometheus &operator=(const TestPrometheus &) = delete;

    // true once its API says it is ready (waits as long as it runs).
    bool start(int targetPort, const std::string &token);
    // Waits for cond as long as Prometheus runs (waitWhileAlive).
    bool waitFor(const std::function<bool()> &cond);
    void stop();
    // An instant query through the HTTP API: data.result, or nothing.
    std::optional<nlohmann::json> query(const std::string &expression);
    std::string log() const;

private:
    std::string root;
    int listenPort = 0;
    pid_t pid = -1;
};

// A headless Chromium driven through the DevTools protocol on a pipe
// (--remote-debugging-pipe): commands on its fd 3, answers on its fd 4,
// each a JSON text ended by a NUL byte.
class HeadlessBrowser {
public:
    HeadlessBrowser();
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser &) = delete;
    HeadlessBrowser &operator=(const HeadlessBrowser &) = delete;

    // Starts the browser with a new empty profile and opens a page on url.
    bool open(const std::string &url);
    // The value of a JavaScript expression in the page (null on failure).
    nlohmann::json evaluate(const std::string &expression);
    // Polls the expression until it is true, as long as the browser runs.
    bool waitFor(const std::string &expression);
    bool screenshot(const std::string &path);
    void close();
    std::string log() const;

private:
    // Waits for the answer as long as the browser runs.
    std::optional<nlohmann::json> command(const std::string &method, const nlohmann::json &params,
                                          bool inPage = true);

    std::string root;
    pid_t pid = -1;
    int toBrowser = -1;
    int fromBrowser = -1;
    std::string pending; // bytes read after the last whole message
    int nextId = 1;
    std::string session;
};

bool contains(const std::string &text, const std::string &part);
