// http_server.h - the endpoint's HTTP server on libmicrohttpd: read-only,
// bounded, and behind the token when one is set.
//
// One thread of libmicrohttpd's serves every connection; each request is
// answered as soon as its headers are in. What a request may cost is
// bounded: the number of connections (in all and per client address), the
// bytes of a request's headers, the time a connection may sit idle and the
// time one request may take from its first byte to its answer (a client that
// trickles its request is dropped at that limit like one that stalls).
#pragma once

#include <chrono>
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
    unsigned connections = 32;      // open at once, in all
    unsigned perAddress = 16;       // open at once from one client address
    std::size_t requestBytes = 16384; // a connection's buffer: request line and headers
    unsigned idleSeconds = 10;      // a connection with no traffic is closed
    unsigned requestSeconds = 10;   // one request, from its start to its answer
};

// What a handler is asked: the path without its query, whether it is a HEAD.
struct HttpRequest {
    std::string path;
    bool head = false;
    // The token the request came with, as the query gave it ("?token=..."),
    // for pages that pass it on to the requests they make; empty otherwise.
    std::string queryToken;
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

private:
    static MHD_Result onRequest(void *self, MHD_Connection *connection, const char *url,
                                const char *method, const char *version, const char *upload,
                                std::size_t *uploadSize, void **context);
    static void onConnection(void *self, MHD_Connection *connection, void **socketContext,
                             MHD_ConnectionNotificationCode event);
    static void onCompleted(void *self, MHD_Connection *connection, void **context,
                            MHD_RequestTerminationCode reason);

    HttpReply answer(MHD_Connection *connection, const std::string &path, const std::string &method);
    bool authorised(MHD_Connection *connection, const std::string &path) const;
    void cutLateRequests();

    HttpLimits limits;
    TokenCheck token;
    OpenPaths open;
    Handler handler;
    MHD_Daemon *daemon = nullptr;

    // Open connections by socket: when the request they are in started, and
    // whether it was cut off already.
    struct Open {
        std::chrono::steady_clock::time_point requestStarted;
        bool cut = false;
    };
    std::mutex mutex;
    std::map<int, Open> connections;
    Periodic watcher;
};
