// http_config.cpp - reads status_http.conf into StatusConfig.
#include "http_config.h"

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "utf8_text.h"

namespace {

// The line without the blanks around it.
std::string stripped(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool isNumericAddress(const std::string &value)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, value.c_str(), address) == 1 ||
           inet_pton(AF_INET6, value.c_str(), address) == 1;
}

// Bearer token characters that need no escaping anywhere (header, query).
bool isTokenText(const std::string &value)
{
    for (const char c : value) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '.' && c != '_' && c != '~')
            return false;
    }
    return true;
}

// Sets one key from its value; an empty result means it was taken.
using Setter = std::function<std::string(StatusConfig &, const std::string &)>;

std::string setListen(StatusConfig &config, const std::string &value)
{
    if (!isNumericAddress(value))
        return "expected a numeric IPv4 or IPv6 address";
    config.listen = value;
    return std::string();
}

// A decimal number within [low, high], or -1.
long numberIn(const std::string &value, long low, long high)
{
    if (value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long number = std::stol(value);
    return number >= low && number <= high ? number : -1;
}

std::string range(long low, long high)
{
    return "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

std::string setPort(StatusConfig &config, const std::string &value)
{
    const long port = numberIn(value, 1, 65535);
    if (port < 0)
        return range(1, 65535);
    config.port = int(port);
    return std::string();
}

std::string setRequestTimeout(StatusConfig &config, const std::string &value)
{
    const long seconds = numberIn(value, 1, 300);
    if (seconds < 0)
        return range(1, 300);
    config.requestTimeout = unsigned(seconds);
    return std::string();
}

std::string setToken(StatusConfig &config, const std::string &value)
{
    if (!isTokenText(value))
        return "a token may hold only letters, digits and - . _ ~";
    if (value.size() < TOKEN_MIN_LENGTH)
        return "a token needs at least " + std::to_string(TOKEN_MIN_LENGTH) + " characters";
    config.token = value;
    return std::string();
}

const std::map<std::string, Setter> &setters()
{
    static const std::map<std::string, Setter> table{
        {"listen", setListen},
        {"port", setPort},
        {"token", setToken},
        {"request_timeout", setRequestTimeout},
    };
    return table;
}

// The line as it may appear in the log: a token's value is never shown.
std::string shownLine(const std::string &key, const std::string &line)
{
    return key == "token" ? "token ..." : line;
}

} // namespace

bool isLoopback(const std::string &address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

StatusConfigResult readStatusConfig(const std::string &path)
{
    StatusConfigResult result;
    StatusConfig config;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (access(path.c_str(), F_OK) == 0) {
            result.error = path + ": cannot be read";
            return result;
        }
        result.config = config;
        return result;
    }
    std::map<std::string, int> seenOn; // key -> the line that gave it
    std::string raw;
    for (int number = 1; std::getline(file, raw); ++number) {
        const auto fail = [&](const std::string &shown, const std::string &why) {
            result.error = path + " line " + std::to_string(number) +
                           (shown.empty() ? std::string() : " \"" + shown + "\"") + ": " + why;
            return result;
        };
        // Neither can be shown: the line may be a token's.
        if (raw.find('\0') != std::string::npos)
            return fail(std::string(), "holds a NUL byte");
        if (!isUtf8(raw))
            return fail(std::string(), "is not UTF-8 text");
        const std::string line = stripped(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t split = line.find_first_of(" \t");
        const std::string key = line.substr(0, split);
        const std::string value = split == std::string::npos ? std::string() : stripped(line.substr(split));
        const std::string shown = shownLine(key, line);
        const auto setter = setters().find(key);
        if (setter == setters().end())
            return fail(shown, "unknown key");
        if (const auto earlier = seenOn.find(key); earlier != seenOn.end())
            return fail(shown, "repeats the key of line " + std::to_string(earlier->second));
        seenOn[key] = number;
        if (value.empty())
            return fail(shown, "no value");
        const std::string why = setter->second(config, value);
        if (!why.empty())
            return fail(shown, why);
    }
    if (file.bad()) {
        result.error = path + ": cannot be read";
        return result;
    }
    struct stat mode {};
    if (!config.token.empty() && stat(path.c_str(), &mode) == 0 && (mode.st_mode & S_IROTH) != 0)
        result.warning = path + " holds the token and every user may read it: chmod o-r it";
    result.config = config;
    return result;
}
