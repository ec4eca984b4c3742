// http_server.h - the endpoint's HTTP server on libmicrohttpd: read-only,
// bounded, and behind the token when one is set.
//
// One thread of libmicrohttpd's serves every connection; each request is
// answered as soon as its headers are in. What a request may cost is
// bounded: the number of connections (in all and per client address), the
// bytes of a request's headers, the time its line and headers may take to
// arrive, the time a connection may sit idle and the time one request may
// take from its first byte to its answer (a client that trickles its
// request is dropped at those limits like one that stalls).
//
// A liveness probe must get through however many clients hold connections:
// beyond the connections any path may use there are a few probe slots, in
// which only the probe paths (PROBE_PATHS) are answered (any other gets 503
// and the connection is closed); and a connection that arrives when every
// slot is taken takes the place of the oldest connection still waiting for
// its request (a trickler, or a kept-alive connection between requests),
// which is dropped. A probe sends its request at once and is answered before
// its own turn to be dropped comes.
//
// Requests with a wrong token are counted (tokenFailures) and logged at
// most once a minute, with how many came since the last line and the
// address of the last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <microhttpd.h>

#include "http_token.h"
#include "periodic.h"

struct HttpLimits {
    unsigned connections = 32;      // open at once for any path
    unsigned probeSlots = 4;        // beyond them, open at once for the probe paths only
    unsigned perAddress = 4;        // open at once from one client address
    std::size_t requestBytes = 16384; // a connection's buffer: request line and headers
    unsigned headerSeconds = 3;     // a request's line and headers, from its start
    unsigned idleSeconds = 10;      // a connection with no traffic is closed
    unsigned requestSeconds = 10;   // one request, from its start to its answer
};

// The paths a probe slot answers: liveness and readiness.
inline const char *const PROBE_PATHS[] = {"/healthz", "/readyz"};

// What a handler is asked: the path without its query, whether it is a HEAD.
struct HttpRequest {
    std::string path;
    bool head = false;
    // The token the request came with, as the query gave it ("?token=..."),
    // for pages that pass it on to the requests they make; empty otherwise.
    std::string queryToken;
    // Requests this server refused for a wrong token so far (for /metrics).
    uint64_t tokenFailures = 0;
};

struct HttpReply {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // beside the standard ones
};

// Paths answered without the token (health probes carry none).
using OpenPaths = std::vector<std::string>;

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest &)>;

    HttpServer(HttpLimits limits, TokenCheck token, OpenPaths open, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens on the numeric address and port; false with the reason in
    // error when it cannot.
    bool start(const std::string &address, int port, std::string &error);
    // Closes every connection and ends the server's threads.
    void stop();
    // Requests refused for a token that did not match, since start.
    uint64_t tokenFailures() const { return failedTokens.load(); }

private:
    static MHD_Result onAccept(void *self, const sockaddr *address, socklen_t length);
    static MHD_Result onRequest(void *self, MHD_Connection *connection, const char *url,
                                const char *method, const char *version, const char *upload,
                                std::size_t *uploadSize, void **context);
    static void onConnection(void *self, MHD_Connection *connection, void **socketContext,
                             MHD_ConnectionNotificationCode event);
    static void onCompleted(void *self, MHD_Connection *connection, void **context,
                            MHD_RequestTerminationCode reason);

    HttpReply answer(MHD_Connection *connection, const std::string &path, const std::string &method);
    bool authorised(MHD_Connection *connection, const std::string &path);
    void noteTokenFailure(MHD_Connection *connection);
    void logTokenFailures();
    void cutLateRequests();
    // Under the mutex: the connections not dropped yet, and dropping the
    // one that has waited longest for its request (false when none waits).
    std::size_t liveConnections() const;
    bool dropOldestWaiting();

    HttpLimits limits;
    TokenCheck token;
    OpenPaths open;
    Handler handler;
    MHD_Daemon *daemon = nullptr;

    // Open connections, from libmicrohttpd's start notice to its close
    // notice: the socket, when the request they are in (or wait for)
    // started, whether its headers are in, whether it holds a probe slot,
    // and whether it was dropped already (its socket shut down).
    struct Open {
        int socket = -1;
        std::chrono::steady_clock::time_point requestStarted;
        bool headersIn = false;
        bool probeSlot = false;
        bool cut = false;
    };
    std::mutex mutex;
    std::map<MHD_Connection *, Open> connections;
    Periodic watcher;

    std::atomic<uint64_t> failedTokens{0};
    // Under the mutex: failures since the last line, the last address, when
    // the last line was written.
    uint64_t failuresUnlogged = 0;
    std::string lastFailedAddress;
    std::chrono::steady_clock::time_point lastFailureLine{};
    bool failureLineWritten = false;
};
