// http_config.h - the status endpoint's settings and the reader of status_http.conf.
#pragma once

#include <optional>
#include <string>

// Where the endpoint listens unless the file says otherwise: loopback only,
// on a port of its own.
constexpr const char *DEFAULT_LISTEN = "127.0.0.1";
constexpr int DEFAULT_PORT = 9781;
// A token shorter than this is refused: it would be guessed.
constexpr std::size_t TOKEN_MIN_LENGTH = 16;

struct StatusConfig {
    std::string listen = DEFAULT_LISTEN; // a numeric IPv4 or IPv6 address
    int port = DEFAULT_PORT;
    std::string token; // empty: no token asked for; never written to any log
    // Seconds a request may take from its first byte to its answer, and a
    // connection may sit idle; a slower client is dropped.
    unsigned requestTimeout = 10;

    bool operator==(const StatusConfig &) const = default;
};

// Outcome of reading the file: the settings, or the one line that is wrong.
struct StatusConfigResult {
    std::optional<StatusConfig> config;
    std::string error; // set when config is empty: names the line and says why
    std::string warning; // set when the file holds a token every user may read
};

// Reads "key value" lines ('#' starts a comment, blank lines are skipped).
// A missing file gives the defaults. A line that holds a NUL byte or is not
// UTF-8, an unknown or repeated key, a missing or bad value fails with a
// text naming the file and the line (a token's value is never shown).
StatusConfigResult readStatusConfig(const std::string &path);

// Whether a numeric address (as the file gives it) is a loopback address.
bool isLoopback(const std::string &address);
