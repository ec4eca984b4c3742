// bridge_config.h - the MQTT bridge's settings and the reader of mqtt_bridge.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One value per key of the configuration file; the defaults apply to keys the
// file leaves out, and to every key when there is no file.
struct BridgeConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string prefix = "zelk";
    std::string name;      // empty in the file's absence: the host name
    std::string username;  // empty: no user name is sent
    std::string password;  // never written to any log
    std::string tlsCa;     // empty: plain TCP; else TLS with this CA file
    int qos = 1;
    uint32_t queueLimit = 10000;
    int keepalive = 30;
    uint32_t statsInterval = 10; // seconds; 0: no stats topic

    bool operator==(const BridgeConfig &) const = default;
};

// Outcome of reading the file: the settings, or the one line that is wrong.
struct ConfigResult {
    std::optional<BridgeConfig> config;
    std::string error; // set when config is empty: names the line and says why
};

// Reads "key value" lines ('#' starts a comment, blank lines are skipped, a
// UTF-8 byte-order mark before the first line is ignored). A missing file
// gives the defaults. Fails with a text saying why for a file that is not a
// regular file of at most 64 KiB (never blocking on a FIFO), and with a text
// naming the line for an unknown key, a key given twice, a missing or bad
// value, or a key or value that is not plain UTF-8 text (a NUL or other
// control byte, invalid UTF-8, over 4096 bytes). The text shows a value only
// for a known key that names no secret ("pass", "secret", "token", "key").
ConfigResult readBridgeConfig(const std::string &path);

// The name used in topics when the file gives none.
std::string defaultBridgeName();
