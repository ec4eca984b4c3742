// http_config.cpp - reads status_http.conf into StatusConfig.
#include "http_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "utf8_text.h"

namespace {

// Far more than any real configuration of the endpoint.
constexpr off_t MAX_CONFIG_BYTES = 64 * 1024;
const char UTF8_BOM[] = "\xEF\xBB\xBF";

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

// The file's text, read only when it is a regular file of a bounded size
// (a device or a huge file is refused before anything is read into memory).
// Empty text and no error when there is no file.
bool fileText(const std::string &path, std::string &text, std::string &error, mode_t &mode)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return true;
        error = path + ": cannot be read";
        return false;
    }
    struct Closer {
        int descriptor;
        ~Closer() { close(descriptor); }
    } closer{descriptor};
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (info.st_size > MAX_CONFIG_BYTES) {
        error = path + ": larger than " + std::to_string(MAX_CONFIG_BYTES / 1024) + " KiB";
        return false;
    }
    mode = info.st_mode;
    text.resize(size_t(info.st_size));
    const ssize_t got = read(descriptor, text.data(), text.size());
    if (got < 0) {
        error = path + ": cannot be read";
        return false;
    }
    text.resize(size_t(got));
    return true;
}

// Why a raw line cannot be taken, or empty. Nothing of the line is shown:
// it may be a token's.
std::string rawLineProblem(const std::string &raw)
{
    if (raw.find('\0') != std::string::npos)
        return "holds a NUL byte";
    for (const char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r')
            return "holds a control character";
    if (!isUtf8(raw))
        return "is not UTF-8 text";
    return std::string();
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
    std::string text;
    mode_t mode = 0;
    if (!fileText(path, text, result.error, mode))
        return result;
    if (text.rfind(UTF8_BOM, 0) == 0)
        text.erase(0, sizeof UTF8_BOM - 1);
    std::istringstream file(text);
    std::map<std::string, int> seenOn; // key -> the line that gave it
    std::string raw;
    for (int number = 1; std::getline(file, raw); ++number) {
        const auto fail = [&](const std::string &shown, const std::string &why) {
            result.error = path + " line " + std::to_string(number) +
                           (shown.empty() ? std::string() : " \"" + shown + "\"") + ": " + why;
            return result;
        };
        if (const std::string problem = rawLineProblem(raw); !problem.empty())
            return fail(std::string(), problem);
        const std::string line = stripped(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t split = line.find_first_of(" \t");
        const std::string key = line.substr(0, split);
        const std::string value = split == std::string::npos ? std::string() : stripped(line.substr(split));
        const auto setter = setters().find(key);
        // A misspelled key may carry a token: only the key is shown.
        if (setter == setters().end())
            return fail(key, "unknown key");
        const std::string shown = shownLine(key, line);
        if (const auto earlier = seenOn.find(key); earlier != seenOn.end())
            return fail(shown, "repeats the key of line " + std::to_string(earlier->second));
        seenOn[key] = number;
        if (value.empty())
            return fail(shown, "no value");
        const std::string why = setter->second(config, value);
        if (!why.empty())
            return fail(shown, why);
    }
    if (!config.token.empty() && (mode & S_IROTH) != 0)
        result.warning = path + " holds the token and every user may read it: chmod o-r it";
    result.config = config;
    return result;
}
