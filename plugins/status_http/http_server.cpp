// http_server.cpp - HttpServer: libmicrohttpd's daemon with the endpoint's
// rules around each request.
#include "http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include "status_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the watcher looks for requests past their time.
constexpr std::chrono::milliseconds WATCH_EVERY{200};
// Connections libmicrohttpd may hold beyond the slots: those dropped to
// make room, until it has seen their end.
constexpr unsigned DROPPED_MARGIN = 16;
// At most one line about wrong tokens in this time.
constexpr std::chrono::seconds TOKEN_LINE_EVERY{60};

// Headers every answer carries: nothing is cached, nothing is sniffed, no
// page of ours is framed and no address of ours (with a token in it) goes
// out as a referrer.
const std::pair<const char *, const char *> STANDARD_HEADERS[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

HttpReply plainReply(unsigned status, const std::string &text)
{
    HttpReply reply;
    reply.status = status;
    reply.body = text + "\n";
    return reply;
}

std::string valueOf(MHD_Connection *connection, MHD_ValueKind kind, const char *name)
{
    const char *value = MHD_lookup_connection_value(connection, kind, name);
    return value != nullptr ? value : std::string();
}

// libmicrohttpd's own complaints (a port in use, a refused connection).
void logLibrary(void *, const char *format, va_list arguments)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    statusLog(ZELK_LOG_DEBUG, "http: %s", text.c_str());
}

// The socket address for a numeric IPv4 or IPv6 address.
bool socketAddress(const std::string &address, int port, sockaddr_storage &out, bool &v6)
{
    std::memset(&out, 0, sizeof out);
    auto *in4 = reinterpret_cast<sockaddr_in *>(&out);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(uint16_t(port));
        v6 = false;
        return true;
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port));
        v6 = true;
        return true;
    }
    return false;
}

bool isProbePath(const std::string &path)
{
    return std::find(std::begin(PROBE_PATHS), std::end(PROBE_PATHS), path) != std::end(PROBE_PATHS);
}

// The path of a request target: an absolute-form target
// ("http://host:port/metrics", which a server must accept) is the part
// from the first slash after its authority.
std::string targetPath(const char *url)
{
    const std::string target = url != nullptr ? url : "";
    for (const char *scheme : {"http://", "https://"}) {
        const std::size_t length = std::strlen(scheme);
        if (target.size() >= length && strncasecmp(target.c_str(), scheme, length) == 0) {
            const std::size_t slash = target.find('/', length);
            return slash == std::string::npos ? std::string("/") : target.substr(slash);
        }
    }
    return target;
}

// The client's address as text ("127.0.0.5", "::1"); "" when unknown.
std::string clientAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr *address = info->client_addr;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

HttpServer::HttpServer(HttpLimits limits, TokenCheck token, OpenPaths open, Handler handler)
    : limits(limits), token(std::move(token)), open(std::move(open)), handler(std::move(handler))
{
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(const std::string &address, int port, std::string &error)
{
    sockaddr_storage socket{};
    bool v6 = false;
    if (!socketAddress(address, port, socket, v6)) {
        error = "not a numeric address: " + address;
        return false;
    }
    unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (v6)
        flags |= MHD_USE_IPv6;
    // The slots are counted here (onAccept); libmicrohttpd's own limit
    // leaves room for the connections dropped to make room.
    limits.headerSeconds = std::min(limits.headerSeconds, limits.requestSeconds);
    daemon = MHD_start_daemon(
        flags, uint16_t(port), &HttpServer::onAccept, this, &HttpServer::onRequest, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&socket),
        MHD_OPTION_CONNECTION_LIMIT, limits.connections + limits.probeSlots + DROPPED_MARGIN,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestBytes,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::onConnection, this,
        MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::onCompleted, this,
        MHD_OPTION_EXTERNAL_LOGGER, &logLibrary, nullptr,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                std::strerror(errno);
        return false;
    }
    watcher.start(WATCH_EVERY, [this] {
        cutLateRequests();
        logTokenFailures();
    });
    return true;
}

void HttpServer::stop()
{
    watcher.stop();
    if (daemon != nullptr) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
}

// A request past its time has its socket shut down: libmicrohttpd then sees
// the end of the connection and closes it as its own. The socket stays
// libmicrohttpd's; it is looked at only between the connection's start and
// close notices, under the mutex both take.
void HttpServer::cutLateRequests()
{
    const auto headerLimit = std::chrono::seconds(limits.headerSeconds);
    const auto limit = std::chrono::seconds(limits.requestSeconds);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> held(mutex);
    for (auto &[handle, connection] : connections) {
        const auto age = now - connection.requestStarted;
        if (connection.cut || (age < limit && (connection.headersIn || age < headerLimit)))
            continue;
        statusLog(ZELK_LOG_DEBUG, "http: a request took longer than %u s; connection dropped",
                  connection.headersIn ? limits.requestSeconds : limits.headerSeconds);
        shutdown(connection.socket, SHUT_RDWR);
        connection.cut = true;
    }
}

std::size_t HttpServer::liveConnections() const
{
    std::size_t live = 0;
    for (const auto &[handle, connection] : connections)
        live += connection.cut ? 0 : 1;
    return live;
}

bool HttpServer::dropOldestWaiting()
{
    Open *oldest = nullptr;
    for (auto &[handle, connection] : connections)
        if (!connection.cut && !connection.headersIn &&
            (oldest == nullptr || connection.requestStarted < oldest->requestStarted))
            oldest = &connection;
    if (oldest == nullptr)
        return false;
    statusLog(ZELK_LOG_DEBUG, "http: every connection taken; the one waiting longest for its request dropped");
    shutdown(oldest->socket, SHUT_RDWR);
    oldest->cut = true;
    return true;
}

// Every slot taken: the newcomer takes the place of the connection that
// has waited longest for its request; refused only when every connection
// is being answered.
MHD_Result HttpServer::onAccept(void *self, const sockaddr *, socklen_t)
{
    auto *server = static_cast<HttpServer *>(self);
    std::lock_guard<std::mutex> held(server->mutex);
    if (server->liveConnections() < server->limits.connections + server->limits.probeSlots)
        return MHD_YES;
    return server->dropOldestWaiting() ? MHD_YES : MHD_NO;
}

void HttpServer::onConnection(void *self, MHD_Connection *connection, void **,
                              MHD_ConnectionNotificationCode event)
{
    auto *server = static_cast<HttpServer *>(self);
    std::lock_guard<std::mutex> held(server->mutex);
    if (event != MHD_CONNECTION_NOTIFY_STARTED) {
        server->connections.erase(connection);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    std::size_t anyPath = 0;
    for (const auto &[handle, open] : server->connections)
        anyPath += !open.cut && !open.probeSlot ? 1 : 0;
    Open opened;
    opened.socket = info->connect_fd;
    opened.requestStarted = Clock::now();
    opened.probeSlot = anyPath >= server->limits.connections;
    server->connections[connection] = opened;
}

// After an answer, a kept-alive connection waits for its next request: the
// idle limit holds it until the next one starts, which its deadline then
// counts from.
void HttpServer::onCompleted(void *self, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    auto *server = static_cast<HttpServer *>(self);
    std::lock_guard<std::mutex> held(server->mutex);
    auto found = server->connections.find(connection);
    if (found != server->connections.end()) {
        found->second.requestStarted = Clock::now();
        found->second.headersIn = false;
    }
}

bool HttpServer::authorised(MHD_Connection *connection, const std::string &path)
{
    if (!token.required() || std::find(open.begin(), open.end(), path) != open.end())
        return true;
    const std::string header = valueOf(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    const std::string query = valueOf(connection, MHD_GET_ARGUMENT_KIND, "token");
    const bool matched = !header.empty() ? token.matchesHeader(header) : token.matches(query);
    // A request with no token at all is a client that was not told one (a
    // first visit), not a guess.
    if (!matched && (!header.empty() || !query.empty()))
        noteTokenFailure(connection);
    return matched;
}

void HttpServer::noteTokenFailure(MHD_Connection *connection)
{
    failedTokens.fetch_add(1);
    const std::string address = clientAddress(connection);
    std::lock_guard<std::mutex> held(mutex);
    ++failuresUnlogged;
    lastFailedAddress = address;
}

void HttpServer::logTokenFailures()
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> held(mutex);
    if (failuresUnlogged == 0 || (failureLineWritten && now - lastFailureLine < TOKEN_LINE_EVERY))
        return;
    statusLog(ZELK_LOG_WARNING, "http: %llu requests refused for a wrong token%s, the last from %s",
              static_cast<unsigned long long>(failuresUnlogged),
              failureLineWritten ? " in the last minute" : "", lastFailedAddress.c_str());
    failuresUnlogged = 0;
    failureLineWritten = true;
    lastFailureLine = now;
}

HttpReply HttpServer::answer(MHD_Connection *connection, const std::string &path, const std::string &method)
{
    bool probeSlot = false;
    {
        std::lock_guard<std::mutex> held(mutex);
        auto found = connections.find(connection);
        if (found != connections.end()) {
            found->second.headersIn = true;
            probeSlot = found->second.probeSlot;
        }
    }
    if (probeSlot && !isProbePath(path)) {
        HttpReply busy = plainReply(MHD_HTTP_SERVICE_UNAVAILABLE, "busy: only the health paths are answered now");
        busy.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
        return busy;
    }
    const bool head = method == MHD_HTTP_METHOD_HEAD;
    if (method != MHD_HTTP_METHOD_GET && !head) {
        HttpReply refused = plainReply(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD");
        refused.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return refused;
    }
    if (!authorised(connection, path)) {
        HttpReply refused = plainReply(MHD_HTTP_UNAUTHORIZED, "a token is needed");
        refused.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"zelkserver\"");
        return refused;
    }
    HttpRequest request;
    request.path = path;
    request.head = head;
    request.tokenFailures = failedTokens.load();
    // Passed on only when it is the token: a page never spreads a wrong one.
    const std::string queryToken = valueOf(connection, MHD_GET_ARGUMENT_KIND, "token");
    if (token.required() && token.matches(queryToken))
        request.queryToken = queryToken;
    try {
        return handler(request);
    } catch (const std::exception &failure) {
        statusLog(ZELK_LOG_WARNING, "http: %s failed: %s", path.c_str(), failure.what());
        return plainReply(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error");
    }
}

// Every request is answered on its first call, as soon as its headers are
// in: a body is never read (nothing takes one), so an upload costs nothing.
MHD_Result HttpServer::onRequest(void *self, MHD_Connection *connection, const char *url,
                                 const char *method, const char *, const char *, std::size_t *,
                                 void **)
{
    auto *server = static_cast<HttpServer *>(self);
    const HttpReply reply = server->answer(connection, targetPath(url), method != nullptr ? method : "");
    MHD_Response *response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char *>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto &[name, value] : STANDARD_HEADERS)
        MHD_add_response_header(response, name, value);
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return queued;
}
