// http_server.cpp - HttpServer: libmicrohttpd's daemon with the endpoint's
// rules around each request.
#include "http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "status_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the watcher looks for requests past their time.
constexpr std::chrono::milliseconds WATCH_EVERY{200};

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
    daemon = MHD_start_daemon(
        flags, uint16_t(port), nullptr, nullptr, &HttpServer::onRequest, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&socket),
        MHD_OPTION_CONNECTION_LIMIT, limits.connections,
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
    watcher.start(WATCH_EVERY, [this] { cutLateRequests(); });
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
    const auto limit = std::chrono::seconds(limits.requestSeconds);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> held(mutex);
    for (auto &[socket, connection] : connections) {
        if (connection.cut || now - connection.requestStarted < limit)
            continue;
        statusLog(ZELK_LOG_DEBUG, "http: a request took longer than %u s; connection dropped",
                  limits.requestSeconds);
        shutdown(socket, SHUT_RDWR);
        connection.cut = true;
    }
}

void HttpServer::onConnection(void *self, MHD_Connection *connection, void **,
                              MHD_ConnectionNotificationCode event)
{
    auto *server = static_cast<HttpServer *>(self);
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    std::lock_guard<std::mutex> held(server->mutex);
    if (event == MHD_CONNECTION_NOTIFY_STARTED)
        server->connections[info->connect_fd] = Open{Clock::now(), false};
    else
        server->connections.erase(info->connect_fd);
}

// After an answer, a kept-alive connection waits for its next request: the
// idle limit holds it until the next one starts, which its deadline then
// counts from.
void HttpServer::onCompleted(void *self, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    auto *server = static_cast<HttpServer *>(self);
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    std::lock_guard<std::mutex> held(server->mutex);
    auto found = server->connections.find(info->connect_fd);
    if (found != server->connections.end())
        found->second.requestStarted = Clock::now();
}

bool HttpServer::authorised(MHD_Connection *connection, const std::string &path) const
{
    if (!token.required() || std::find(open.begin(), open.end(), path) != open.end())
        return true;
    const std::string header = valueOf(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!header.empty())
        return token.matchesHeader(header);
    return token.matches(valueOf(connection, MHD_GET_ARGUMENT_KIND, "token"));
}

HttpReply HttpServer::answer(MHD_Connection *connection, const std::string &path, const std::string &method)
{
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
    const HttpReply reply = server->answer(connection, url != nullptr ? url : "", method != nullptr ? method : "");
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
