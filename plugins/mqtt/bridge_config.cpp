// bridge_config.cpp - reads mqtt_bridge.conf into BridgeConfig.
#include "bridge_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A decimal number within [low, high], or nothing.
std::optional<long> numberIn(const std::string &value, long low, long high)
{
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const long number = std::strtol(value.c_str(), nullptr, 10);
    if (errno != 0 || number < low || number > high)
        return std::nullopt;
    return number;
}

// A topic level of our own may not hold MQTT's wildcards; the name is one
// level, so it may not hold the level separator either.
bool topicSafe(const std::string &value, bool oneLevel)
{
    if (value.find_first_of("+#") != std::string::npos)
        return false;
    if (oneLevel && value.find('/') != std::string::npos)
        return false;
    return value.front() != '/' && value.back() != '/';
}

// Sets one key from its value; an empty result means it was taken.
using Setter = std::function<std::string(BridgeConfig &, const std::string &)>;

Setter numberSetter(long low, long high, std::function<void(BridgeConfig &, long)> store)
{
    return [=](BridgeConfig &config, const std::string &value) -> std::string {
        const std::optional<long> number = numberIn(value, low, high);
        if (!number)
            return "expected a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high);
        store(config, *number);
        return std::string();
    };
}

Setter textSetter(std::string BridgeConfig::*field)
{
    return [=](BridgeConfig &config, const std::string &value) {
        config.*field = value;
        return std::string();
    };
}

Setter topicSetter(std::string BridgeConfig::*field, bool oneLevel)
{
    return [=](BridgeConfig &config, const std::string &value) -> std::string {
        if (!topicSafe(value, oneLevel))
            return oneLevel ? "a name may not hold '/', '+' or '#'"
                            : "a prefix may not hold '+' or '#', nor start or end with '/'";
        config.*field = value;
        return std::string();
    };
}

// The CA file is read when the client is set up: a path it cannot read is
// refused here, where the line can still be named.
Setter fileSetter(std::string BridgeConfig::*field)
{
    return [=](BridgeConfig &config, const std::string &value) -> std::string {
        if (access(value.c_str(), R_OK) != 0)
            return "cannot read the file";
        config.*field = value;
        return std::string();
    };
}

const std::map<std::string, Setter> &setters()
{
    static const std::map<std::string, Setter> table{
        {"host", textSetter(&BridgeConfig::host)},
        {"port", numberSetter(1, 65535, [](BridgeConfig &c, long v) { c.port = int(v); })},
        {"prefix", topicSetter(&BridgeConfig::prefix, false)},
        {"name", topicSetter(&BridgeConfig::name, true)},
        {"username", textSetter(&BridgeConfig::username)},
        {"password", textSetter(&BridgeConfig::password)},
        {"tls_ca", fileSetter(&BridgeConfig::tlsCa)},
        {"qos", numberSetter(0, 2, [](BridgeConfig &c, long v) { c.qos = int(v); })},
        {"queue_limit",
         numberSetter(1, 10000000, [](BridgeConfig &c, long v) { c.queueLimit = uint32_t(v); })},
        {"keepalive",
         numberSetter(5, 65535, [](BridgeConfig &c, long v) { c.keepalive = int(v); })},
        {"stats_interval",
         numberSetter(0, 86400, [](BridgeConfig &c, long v) { c.statsInterval = uint32_t(v); })},
    };
    return table;
}

// The line as it may appear in the log: a password's value is never shown.
std::string shownLine(const std::string &key, const std::string &line)
{
    return key == "password" ? "password ..." : line;
}

} // namespace

std::string defaultBridgeName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "zelkserver";
    std::string name(host);
    for (char &c : name)
        if (c == '/' || c == '+' || c == '#')
            c = '_';
    return name;
}

ConfigResult readBridgeConfig(const std::string &path)
{
    ConfigResult result;
    BridgeConfig config;
    std::ifstream file(path);
    if (!file) {
        if (access(path.c_str(), F_OK) == 0) {
            result.error = path + ": cannot be read";
            return result;
        }
        config.name = defaultBridgeName();
        result.config = config;
        return result;
    }
    std::string raw;
    for (int number = 1; std::getline(file, raw); ++number) {
        const std::string line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t split = line.find_first_of(" \t");
        const std::string key = line.substr(0, split);
        const std::string value =
            split == std::string::npos ? std::string() : trimmed(line.substr(split));
        const auto fail = [&](const std::string &why) {
            result.error = path + " line " + std::to_string(number) + " \"" +
                           shownLine(key, line) + "\": " + why;
            return result;
        };
        const auto setter = setters().find(key);
        if (setter == setters().end())
            return fail("unknown key");
        if (value.empty())
            return fail("no value");
        const std::string why = setter->second(config, value);
        if (!why.empty())
            return fail(why);
    }
    if (file.bad()) {
        result.error = path + ": cannot be read";
        return result;
    }
    if (config.name.empty())
        config.name = defaultBridgeName();
    result.config = config;
    return result;
}
