// status_endpoint.cpp - StatusEndpoint: the paths and what each answers.
#include "status_endpoint.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "metrics_text.h"
#include "page_assets.h"
#include "status_json.h"
#include "status_log.h"
#include "status_page.h"
#include "plugin_clock.h"

namespace {

const char VERSION[] = ZELK_PACKAGE_VERSION;

std::string fileText(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

HttpReply reply(unsigned status, const char *type, std::string body)
{
    HttpReply out;
    out.status = status;
    out.contentType = type;
    out.body = std::move(body);
    return out;
}

} // namespace

StatusEndpoint::StatusEndpoint(const StatusConfig &config) : config(config), chartLibrary(fileText(CHART_JS_PATH))
{
}

StatusEndpoint::~StatusEndpoint()
{
    stop();
}

bool StatusEndpoint::start()
{
    if (chartLibrary.empty())
        statusLog(ZELK_LOG_WARNING, "cannot read %s (package libjs-chart.js): the page shows no charts",
                  CHART_JS_PATH);
    if (!listen())
        return false;
    sampler.start();
    return true;
}

bool StatusEndpoint::listen()
{
    if (config.token.empty() && !isLoopback(config.listen))
        statusLog(ZELK_LOG_WARNING,
                  "listening on %s without a token: anyone who reaches port %d can read the server's status; "
                  "set a token in status_http.conf",
                  config.listen.c_str(), config.port);
    HttpLimits limits;
    limits.requestSeconds = config.requestTimeout;
    limits.idleSeconds = config.requestTimeout;
    server = std::make_unique<HttpServer>(limits, TokenCheck(config.token), OpenPaths{"/healthz"},
                                          [this](const HttpRequest &request) { return answer(request); });
    std::string error;
    if (!server->start(config.listen, config.port, error)) {
        statusLog(ZELK_LOG_ERROR, "%s", error.c_str());
        server.reset();
        return false;
    }
    statusLog(ZELK_LOG_INFO, "serving http://%s%s%s:%d/ (metrics, status.json, healthz)%s",
              config.listen.find(':') != std::string::npos ? "[" : "", config.listen.c_str(),
              config.listen.find(':') != std::string::npos ? "]" : "", config.port,
              config.token.empty() ? "" : ", with a token");
    return true;
}

void StatusEndpoint::reload(const std::string &path)
{
    const StatusConfigResult read = readStatusConfig(path);
    if (!read.config) {
        statusLog(ZELK_LOG_WARNING, "reload: kept the old settings, %s", read.error.c_str());
        return;
    }
    if (!read.warning.empty())
        statusLog(ZELK_LOG_WARNING, "%s", read.warning.c_str());
    if (*read.config == config) {
        statusLog(ZELK_LOG_INFO, "reload: %s unchanged", path.c_str());
        return;
    }
    const bool tokenChanged = read.config->token != config.token;
    const StatusConfig old = config;
    // The old listener goes first: the new one may want the same port.
    if (server)
        server->stop();
    server.reset();
    config = *read.config;
    if (!listen()) {
        config = old;
        const bool back = listen();
        statusLog(ZELK_LOG_WARNING, "reload: kept the old settings, %s cannot be served%s", path.c_str(),
                  back ? "" : " (and the old address no longer either)");
        return;
    }
    statusLog(ZELK_LOG_INFO, "reload: applied %s (%s:%d%s)", path.c_str(), config.listen.c_str(), config.port,
              tokenChanged ? ", new token" : "");
}

void StatusEndpoint::stop()
{
    if (server)
        server->stop();
    server.reset();
    sampler.stop();
}

void StatusEndpoint::takeNotice(const char *text, uint32_t size)
{
    notices.add(Notice{wallClockMs(), std::string(text, size)});
}

HttpReply StatusEndpoint::page(const HttpRequest &request)
{
    const std::string query = request.queryToken.empty() ? std::string() : "?token=" + request.queryToken;
    const nlohmann::json status = statusJson(takeSnapshot(), VERSION, notices.list(), samples.list());
    HttpReply out = reply(200, "text/html; charset=utf-8", statusPage(status, query, !chartLibrary.empty()));
    out.headers.emplace_back("Content-Security-Policy", PAGE_POLICY);
    return out;
}

HttpReply StatusEndpoint::answer(const HttpRequest &request)
{
    const std::string &path = request.path;
    if (path == "/")
        return page(request);
    if (path == "/metrics")
        return reply(200, METRICS_CONTENT_TYPE, metricsText(takeSnapshot(), VERSION));
    if (path == "/status.json")
        return reply(200, "application/json",
                     statusText(statusJson(takeSnapshot(), VERSION, notices.list(), samples.list())));
    if (path == "/healthz") {
        const Health health = healthOf(takeSnapshot());
        return reply(health.ok ? 200 : 503, "text/plain; charset=utf-8", health.reason + "\n");
    }
    if (path == "/status.js")
        return reply(200, "text/javascript; charset=utf-8", STATUS_JS);
    if (path == "/status.css")
        return reply(200, "text/css; charset=utf-8", STATUS_CSS);
    if (path == "/chart.js" && !chartLibrary.empty())
        return reply(200, "text/javascript; charset=utf-8", chartLibrary);
    return reply(404, "text/plain; charset=utf-8", "not found\n");
}
