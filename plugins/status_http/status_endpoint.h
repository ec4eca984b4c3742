// status_endpoint.h - the plugin's one object: what it keeps, its sampler
// and its HTTP server, and the answer for each path.
//
//   path          answer
//   /             the status page (HTML)
//   /metrics      Prometheus text exposition (metrics_text.h)
//   /status.json  the status document (status_json.h)
//   /healthz      200 "ok", or 503 with the reason (status_snapshot.h);
//                 the one path answered without the token
//   /status.js, /status.css, /chart.js   the page's script, style sheet and
//                 chart library (Debian's libjs-chart.js, read at start)
// Anything else is 404; any method but GET and HEAD is 405.
#pragma once

#include <memory>
#include <string>

#include "http_config.h"
#include "http_server.h"
#include "recent.h"
#include "sampler.h"

class StatusEndpoint {
public:
    explicit StatusEndpoint(const StatusConfig &config);
    ~StatusEndpoint();
    StatusEndpoint(const StatusEndpoint &) = delete;
    StatusEndpoint &operator=(const StatusEndpoint &) = delete;

    // Starts sampling and listening; false (logged) when it cannot listen.
    bool start();
    void stop();

    // A text notice of the core, from the delivery thread: kept, never waited on.
    void takeNotice(const char *text, uint32_t size);

    // The reload notice, from the delivery thread: reads the file again and
    // applies a valid one (listening anew when the address or port changed),
    // or keeps the old settings; says which in a "reload: " line.
    void reload(const std::string &path);

    HttpReply answer(const HttpRequest &request);

private:
    HttpReply page(const HttpRequest &request);
    // Listens with config; false (logged) when it cannot.
    bool listen();

    StatusConfig config;
    std::string chartLibrary; // empty when Debian's chart.js is not installed
    Recent<Notice> notices{NOTICES_KEPT};
    Recent<Sample> samples{SAMPLES_KEPT};
    Sampler sampler{samples};
    std::unique_ptr<HttpServer> server;
};
