// bridge_config.cpp - reads mqtt_bridge.conf into BridgeConfig.
#include "bridge_config.h"

#include "config_text.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <mosquitto.h>

namespace {

// Far more than any real configuration; a file beyond it (or a device that
// never ends) is refused before it is read into memory.
constexpr off_t MAX_CONFIG_BYTES = 64 * 1024;
// The longest value of any key: a path (PATH_MAX), and short enough that the
// prefix and name together always make topics and a client ID within MQTT's
// 65,535 bytes.
constexpr size_t MAX_VALUE_BYTES = 4096;

const char UTF8_BOM[] = "\xEF\xBB\xBF";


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

// The CA file is read when the client is set up: a path it cannot read, or
// one that names a directory or a device, is refused here, where the line
// can still be named.
Setter fileSetter(std::string BridgeConfig::*field)
{
    return [=](BridgeConfig &config, const std::string &value) -> std::string {
        struct stat info {};
        if (::stat(value.c_str(), &info) != 0 || access(value.c_str(), R_OK) != 0)
            return "cannot read the file";
        if (!S_ISREG(info.st_mode))
            return "not a regular file";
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

// A key that may name a secret: its value never appears in the log, whether
// the key is known or misspelled.
bool secretKey(const std::string &key)
{
    std::string lower = key;
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char *part : {"pass", "secret", "token", "key"})
        if (lower.find(part) != std::string::npos)
            return true;
    return false;
}

// Why the text of a key or value cannot be taken, or empty when it can: a
// bounded length, no NUL (a C string would end there), no other control
// character (tabs included: they only separate key and value), and valid
// UTF-8 as MQTT requires of topics, client IDs and credentials.
std::string textFault(const std::string &text)
{
    if (text.size() > MAX_VALUE_BYTES)
        return "longer than " + std::to_string(MAX_VALUE_BYTES) + " bytes";
    if (text.find('\0') != std::string::npos)
        return "holds a NUL byte";
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "holds a control character";
    if (mosquitto_validate_utf8(text.data(), int(text.size())) != MOSQ_ERR_SUCCESS)
        return "not valid UTF-8";
    return std::string();
}

// The line as it may appear in the log: the value only when it is plain
// text of a key that names no secret and that the reader knows; else the key
// alone (with "..." where a value was left out), or nothing at all when the
// key itself is not plain text.
std::string shownLine(const std::string &key, const std::string &value, bool known)
{
    if (!textFault(key).empty())
        return std::string();
    if (!known)
        return key;
    if (secretKey(key))
        return key + " ...";
    if (value.empty())
        return key;
    if (!textFault(value).empty())
        return key + " ...";
    return key + " " + value;
}

// The file's bytes when it is a regular file of at most MAX_CONFIG_BYTES,
// opened without blocking (a FIFO with no writer must not hold up Load);
// else a reason. A missing file is reported by errno ENOENT in missing.
std::optional<std::string> readBounded(const std::string &path, std::string &why, bool &missing)
{
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        missing = errno == ENOENT;
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return std::nullopt;
    }
    const std::string tooLarge = "larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes";
    if (info.st_size > MAX_CONFIG_BYTES) {
        why = tooLarge;
        return std::nullopt;
    }
    // The file may grow after fstat: one byte beyond the cap tells.
    std::string bytes(size_t(MAX_CONFIG_BYTES) + 1, '\0');
    size_t length = 0;
    while (length < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        length += size_t(got);
    }
    if (length > size_t(MAX_CONFIG_BYTES)) {
        why = tooLarge;
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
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
    std::string why;
    bool missing = false;
    const std::optional<std::string> text = readBounded(path, why, missing);
    if (!text) {
        if (missing) {
            config.name = defaultBridgeName();
            result.config = config;
        } else {
            result.error = path + ": cannot be read: " + why;
        }
        return result;
    }
    std::map<std::string, int> givenOn; // key -> the line that set it
    size_t start = 0;
    for (int number = 1; start < text->size(); ++number) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        std::string raw = text->substr(start, end - start);
        start = end + 1;
        // An editor's byte-order mark is no part of the first key.
        if (number == 1 && raw.compare(0, sizeof UTF8_BOM - 1, UTF8_BOM) == 0)
            raw.erase(0, sizeof UTF8_BOM - 1);
        const std::string line = trimmedBlanks(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t split = line.find_first_of(" \t");
        const std::string key = line.substr(0, split);
        const std::string value =
            split == std::string::npos ? std::string() : trimmedBlanks(line.substr(split));
        const auto setter = setters().find(key);
        const auto fail = [&](const std::string &reason) {
            const std::string shown = shownLine(key, value, setter != setters().end());
            result.error = path + " line " + std::to_string(number) +
                           (shown.empty() ? std::string() : " \"" + shown + "\"") + ": " +
                           reason;
            return result;
        };
        std::string fault = textFault(key);
        if (fault.empty())
            fault = textFault(value);
        if (!fault.empty())
            return fail(fault);
        if (setter == setters().end())
            return fail("unknown key");
        if (value.empty())
            return fail("no value");
        const auto earlier = givenOn.find(key);
        if (earlier != givenOn.end())
            return fail("given twice, first on line " + std::to_string(earlier->second));
        givenOn[key] = number;
        const std::string refusal = setter->second(config, value);
        if (!refusal.empty())
            return fail(refusal);
    }
    if (config.name.empty())
        config.name = defaultBridgeName();
    result.config = config;
    return result;
}
