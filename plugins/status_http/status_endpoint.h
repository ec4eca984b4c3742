// status_endpoint.h - the plugin's one object: what it keeps, its sampler
// and its HTTP server, and the answer for each path.
//
//   path          answer
//   /             the status page (HTML)
//   /metrics      Prometheus text exposition (metrics_text.h)
//   /status.json  the status document (status_json.h)
//   /healthz      liveness: 200 "ok", or 503 with the reason
//                 (status_snapshot.h: a held-up delivery or scheduler thread)
//   /readyz       readiness: 200 "ready", or 503 with one reason a line
//                 (the server's rule, plugin_health.h); these two paths are
//                 answered without the token
//   /status.js, /status.css, /chart.js   the page's script, style sheet and
//                 chart library (Debian's libjs-chart.js, read at start)
// Anything else is 404; any method but GET and HEAD is 405. A port that
// cannot be listened on at Open is tried again from a thread of the
// endpoint's own (Open still reports the failure).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "camera_board.h"
#include "http_config.h"
#include "http_server.h"
#include "periodic.h"
#include "recent.h"
#include "sampler.h"

class StatusEndpoint {
public:
    explicit StatusEndpoint(const StatusConfig &config);
    ~StatusEndpoint();
    StatusEndpoint(const StatusEndpoint &) = delete;
    StatusEndpoint &operator=(const StatusEndpoint &) = delete;

    // Starts sampling and listening; false (logged) when it cannot listen
    // now: it then tries again from a thread of its own, after FIRST_RETRY,
    // then twice as long each time up to LAST_RETRY, until stop().
    bool start();
    void stop();

    // A text notice of the core, from the delivery thread: kept, never waited on.
    void takeNotice(const char *text, uint32_t size);

    // The reload notice, from the delivery thread: reads the file again and
    // applies a valid one (listening anew when the address or port changed),
    // or keeps the old settings; says which in a "reload: " line.
    void reload(const std::string &path);

    // A frame or a media event of a camera, from the delivery thread.
    void takeFrame(uint32_t streamId, uint64_t codecBytes) { cameras.takeFrame(streamId, codecBytes); }
    void takeMediaEvent(const char *line, uint32_t size) { cameras.takeEvent(line, size); }

    HttpReply answer(const HttpRequest &request);

    static constexpr std::chrono::seconds FIRST_RETRY{1};
    static constexpr std::chrono::seconds LAST_RETRY{30};

private:
    HttpReply page(const HttpRequest &request);
    // The server's snapshot with the cameras' figures joined in.
    StatusSnapshot snapshot() const;
    bool listen(std::string &error);
    void retryListening();
    bool listening();

    StatusConfig config;
    std::string chartLibrary; // empty when Debian's chart.js is not installed
    Recent<Notice> notices{NOTICES_KEPT};
    CycleWatch cycles; // /healthz: the scheduler thread's cycle
    Recent<Sample> samples{SAMPLES_KEPT};
    CameraBoard cameras;
    Sampler sampler{samples, cameras};
    std::mutex serverMutex; // the server, set by start() or the retrier
    std::unique_ptr<HttpServer> server;
    Periodic retrier;
    std::chrono::seconds retryIn{0};    // the retrier's thread only
    std::chrono::seconds untilRetry{0}; // the retrier's thread only
};
