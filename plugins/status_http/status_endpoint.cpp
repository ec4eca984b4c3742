// status_endpoint.cpp - StatusEndpoint: the paths and what each answers.
#include "status_endpoint.h"

#include <algorithm>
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

// Runs the status endpoint: it opens the HTTP listener, keeps trying while the port is taken,
// swaps listeners when the settings change, and answers each path from a fresh snapshot or a
// built-in asset. start begins the sampler and then calls listen; if that fails, a once-a-second
// retrier takes over until a listener stands. The server pointer is shared between threads and
// guarded by serverMutex. The retrier reads config without a lock, so the retrier has to be
// stopped before config changes.
const char VERSION[] = ZELK_PACKAGE_VERSION;

std::string fileText(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // An unopened file and an empty one both give an empty string, which the callers take as "no
    // library".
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

// The chart library is read once, here; one installed later is not seen by this endpoint, not even
// after a reload.
StatusEndpoint::StatusEndpoint(const StatusConfig &config) : config(config), chartLibrary(fileText(CHART_JS_PATH))
{
}

StatusEndpoint::~StatusEndpoint()
{
    // Also runs after an explicit stop; the threads are then joined and server is null, so nothing
    // is left to do.
    stop();
}

bool StatusEndpoint::start()
{
    if (chartLibrary.empty())
        statusLog(ZELK_LOG_WARNING, "cannot read %s (package libjs-chart.js): the page shows no charts",
                  CHART_JS_PATH);
    if (config.token.empty() && !isLoopback(config.listen))
        statusLog(ZELK_LOG_WARNING,
                  "listening on %s without a token: anyone who reaches port %d can read the server's status; "
                  "set a token in status_http.conf",
                  config.listen.c_str(), config.port);
    // Started before the listener and kept running if that fails, so the charts already have
    // samples when the port comes free.
    sampler.start();
    std::string error;
    if (listen(error))
        return true;
    statusLog(ZELK_LOG_ERROR, "%s", error.c_str());
    // A port taken now (the previous server still ending, another program
    // for a while) may be free later: tried again from the endpoint's own
    // thread, less and less often, until it listens or the plugin closes.
    statusLog(ZELK_LOG_WARNING, "http: trying again in %d s, then at most every %d s",
              int(FIRST_RETRY.count()), int(LAST_RETRY.count()));
    // Both are set before the retrier starts, since its thread uses them without a lock. A false
    // return therefore means "not listening yet", with attempts still going on.
    retryIn = FIRST_RETRY;
    untilRetry = FIRST_RETRY;
    retrier.start(std::chrono::seconds(1), [this] { retryListening(); });
    return false;
}

bool StatusEndpoint::listen(std::string &error)
{
    HttpLimits limits;
    limits.requestSeconds = config.requestTimeout;
    limits.idleSeconds = config.requestTimeout;
    // Built aside and stored once it has started, so a failure leaves server as it was and the
    // reason in error. The token is handed over here, which is why a new token needs a new server.
    // The handler holds this, so the server must be stopped before the endpoint goes away.
    auto candidate = std::make_unique<HttpServer>(limits, TokenCheck(config.token), OpenPaths{"/healthz", "/readyz"},
                                                  [this](const HttpRequest &request) { return answer(request); });
    if (!candidate->start(config.listen, config.port, error))
        return false;
    {
        std::lock_guard<std::mutex> held(serverMutex);
        server = std::move(candidate);
    }
    statusLog(ZELK_LOG_INFO, "serving http://%s%s%s:%d/ (metrics, status.json, healthz, readyz)%s",
              config.listen.find(':') != std::string::npos ? "[" : "", config.listen.c_str(),
              config.listen.find(':') != std::string::npos ? "]" : "", config.port,
              config.token.empty() ? "" : ", with a token");
    return true;
}

// One second of the retrier: an attempt when its time has come, the next
// one twice as far off (up to LAST_RETRY).
void StatusEndpoint::retryListening()
{
    // After a success the retrier keeps ticking and each tick ends here. It cannot stop itself,
    // because Periodic::stop joins the very thread this runs on.
    if (listening())
        return;
    untilRetry -= std::chrono::seconds(1);
    if (untilRetry.count() > 0)
        return;
    std::string error;
    if (listen(error))
        return;
    // A wait of 5 s would grow to 10, 20 and 40 s, until LAST_RETRY caps it.
    retryIn = std::min(retryIn * 2, LAST_RETRY);
    untilRetry = retryIn;
    statusLog(ZELK_LOG_DEBUG, "%s; trying again in %d s", error.c_str(), int(retryIn.count()));
}

bool StatusEndpoint::listening()
{
    std::lock_guard<std::mutex> held(serverMutex);
    return server != nullptr;
}

void StatusEndpoint::reload(const std::string &path)
{
    // Read before anything is touched, so a faulty file leaves the running listener alone.
    const StatusConfigResult read = readStatusConfig(path);
    if (!read.config) {
        statusLog(ZELK_LOG_WARNING, "reload: kept the old settings, %s", read.error.c_str());
        return;
    }
    if (!read.warning.empty())
        statusLog(ZELK_LOG_WARNING, "%s", read.warning.c_str());
    // Equal settings return early, and the listener is not restarted for nothing.
    if (*read.config == config) {
        statusLog(ZELK_LOG_INFO, "reload: %s unchanged", path.c_str());
        return;
    }
    // Compared now, because config is overwritten below.
    const bool tokenChanged = read.config->token != config.token;
    // The retrier reads the settings: it is stopped while they change. The
    // old listener goes before the new one starts, which may want its port.
    retrier.stop();
    std::unique_ptr<HttpServer> old;
    {
        std::lock_guard<std::mutex> held(serverMutex);
        // Moved out under the lock but stopped after it is released, so listening() need not wait
        // for the shutdown. It stays null if no listener had started.
        old = std::move(server);
    }
    if (old)
        old->stop();
    // Kept for going back: the old listener is already gone, so a failure below has to open the
    // old address anew.
    const StatusConfig previous = config;
    config = *read.config;
    std::string error;
    if (listen(error)) {
        statusLog(ZELK_LOG_INFO, "reload: applied %s (%s:%d%s)", path.c_str(), config.listen.c_str(), config.port,
                  tokenChanged ? ", new token" : "");
        return;
    }
    // Logged before the second attempt, which reuses error.
    statusLog(ZELK_LOG_WARNING, "reload: kept the old settings, %s cannot be served: %s", path.c_str(),
              error.c_str());
    config = previous;
    if (listen(error))
        return;
    // The old address is taken meanwhile too: tried again as after a start.
    statusLog(ZELK_LOG_ERROR, "%s", error.c_str());
    // The wait starts from the beginning again. The retrier can be restarted because stop joined
    // its thread and start clears its stopping flag.
    retryIn = FIRST_RETRY;
    untilRetry = FIRST_RETRY;
    retrier.start(std::chrono::seconds(1), [this] { retryListening(); });
}

void StatusEndpoint::stop()
{
    // The retrier goes first; otherwise it could open a new server just after the old one was
    // taken out. The sampler goes last, as requests still being answered read what it collects.
    retrier.stop();
    std::unique_ptr<HttpServer> stopping;
    {
        std::lock_guard<std::mutex> held(serverMutex);
        stopping = std::move(server);
    }
    if (stopping)
        stopping->stop();
    sampler.stop();
}

void StatusEndpoint::takeNotice(const char *text, uint32_t size)
{
    // The length comes from size, so text need not end in a zero byte, and the notice keeps its
    // own copy.
    notices.add(Notice{wallClockMs(), std::string(text, size)});
}

StatusSnapshot StatusEndpoint::snapshot() const
{
    StatusSnapshot taken = takeSnapshot();
    // The cameras' view is matched to the sources of this same snapshot. The health and readiness
    // paths call takeSnapshot directly, without this step.
    taken.cameras = cameras.view(taken.sources);
    return taken;
}

HttpReply StatusEndpoint::page(const HttpRequest &request)
{
    // A token that came in the query is handed on to the page, so that its own requests can carry
    // it too.
    const std::string query = request.queryToken.empty() ? std::string() : "?token=" + request.queryToken;
    // The page is drawn from the same JSON that /status.json serves, so the two show the same
    // fields.
    const nlohmann::json status = statusJson(snapshot(), VERSION, notices.list(), samples.list());
    HttpReply out = reply(200, "text/html; charset=utf-8", statusPage(status, query, !chartLibrary.empty()));
    out.headers.emplace_back("Content-Security-Policy", PAGE_POLICY);
    return out;
}

HttpReply StatusEndpoint::answer(const HttpRequest &request)
{
    // Paths are compared whole: /metrics/ with a trailing slash ends in the 404 below.
    const std::string &path = request.path;
    if (path == "/")
        return page(request);
    if (path == "/metrics")
        return reply(200, METRICS_CONTENT_TYPE,
                     metricsText(snapshot(), VERSION, EndpointCounts{request.tokenFailures}));
    if (path == "/status.json")
        return reply(200, "application/json",
                     statusText(statusJson(snapshot(), VERSION, notices.list(), samples.list())));
    if (path == "/healthz") {
        const StatusSnapshot snapshot = takeSnapshot();
        // The reason is sent with 200 and 503 alike, so a probe's log shows it either way.
        const Health health = healthOf(snapshot, cycles.standingMs(snapshot, monotonicMs()));
        return reply(health.ok ? 200 : 503, "text/plain; charset=utf-8", health.reason + "\n");
    }
    if (path == "/readyz") {
        const ReadyView readiness = readinessOf(takeSnapshot());
        // A server that is not ready answers 503 with one reason per line; two reasons give two
        // lines and no "ready".
        std::string body = readiness.ready ? "ready\n" : std::string();
        for (const std::string &reason : readiness.reasons)
            body += reason + "\n";
        return reply(readiness.ready ? 200 : 503, "text/plain; charset=utf-8", body);
    }
    if (path == "/status.js")
        return reply(200, "text/javascript; charset=utf-8", STATUS_JS);
    if (path == "/status.css")
        return reply(200, "text/css; charset=utf-8", STATUS_CSS);
    // Without the library this path falls through to the 404.
    if (path == "/chart.js" && !chartLibrary.empty())
        return reply(200, "text/javascript; charset=utf-8", chartLibrary);
    return reply(404, "text/plain; charset=utf-8", "not found\n");
}
