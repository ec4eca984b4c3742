// camera_config.cpp - readCamerasConf and the URL forms of a camera.
#include "camera_config.h"

#include <cctype>
#include <set>

#include "media_conf.h"

namespace {

// Sets one key of camera; an error text or empty.
std::string applyKey(CameraConfig &camera, const ConfEntry &entry)
{
    if (entry.key == "url") {
        camera.url = entry.value;
    } else if (entry.key == "transport") {
        if (entry.value != "tcp" && entry.value != "udp")
            return "transport is tcp or udp";
        camera.transport = entry.value;
    } else if (entry.key == "liveness") {
        // "0" and "3601" both fall outside the range and refuse the file.
        const auto seconds = confNumber(entry.value, 1, 3600);
        if (!seconds)
            return "liveness is a number of seconds from 1 to 3600";
        camera.livenessSeconds = int(*seconds);
    } else if (entry.key == "username") {
        camera.username = entry.value;
    } else if (entry.key == "password") {
        camera.password = entry.value;
    } else {
        // The key is cut to 40 characters to keep the error line short, and its value is left out
        // because it may be a secret.
        return "unknown key \"" + entry.key.substr(0, 40) + "\"";
    }
    return std::string();
}

bool isNetworkUrl(const std::string &url)
{
    for (const char *scheme : {"rtsp://", "rtsps://", "http://", "https://"})
        if (url.rfind(scheme, 0) == 0)
            return true;
    return false;
}

// Keeps letters, digits and "-_.~" and writes every other byte as % and two hex digits, so '@'
// (0x40) becomes "%40". Without this, an '@', ':' or '/' in a password would be read as a
// separator of the URL. The loop variable is unsigned because a negative char would be invalid for
// isalnum and as an index into hex.
std::string percentEncoded(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

CamerasResult readCamerasConf(const std::string &path)
{
    CamerasResult result;
    const ConfFile file = readConfFile(path);
    if (!file.error.empty()) {
        result.error = file.error;
        return result;
    }
    for (const ConfSection &section : file.sections) {
        // The section without a name is accepted only while it holds no keys.
        if (section.name.empty()) {
            if (!section.entries.empty()) {
                result.error = confError(path, section.entries.front().line,
                                         "a key outside a [camera] section");
                return result;
            }
            continue;
        }
        CameraConfig camera;
        camera.name = section.name;
        std::set<std::string> seen;
        for (const ConfEntry &entry : section.entries) {
            // insert().second is false for a key already seen in this section, so a repeated key
            // is reported and never reaches applyKey.
            std::string why = seen.insert(entry.key).second ? applyKey(camera, entry)
                                                            : entry.key + " given twice";
            if (!why.empty()) {
                // Cameras already read are dropped, so that a refused file does not hand over part
                // of its list.
                result.cameras.clear();
                result.error = confError(path, entry.line, why);
                return result;
            }
        }
        if (camera.url.empty()) {
            result.cameras.clear();
            result.error = confError(path, section.line, "[" + camera.name + "] has no url");
            return result;
        }
        result.cameras.push_back(camera);
    }
    return result;
}

std::string openUrl(const CameraConfig &camera)
{
    if (camera.username.empty() || !isNetworkUrl(camera.url))
        return camera.url;
    const size_t authority = camera.url.find("://") + 3;
    const size_t slash = camera.url.find('/', authority);
    // Only an '@' ahead of the first slash marks a user; one further on belongs to the path.
    const size_t at = camera.url.find('@', authority);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        return camera.url; // the URL names its own user
    std::string credentials = percentEncoded(camera.username);
    if (!camera.password.empty())
        credentials += ":" + percentEncoded(camera.password);
    return camera.url.substr(0, authority) + credentials + "@" + camera.url.substr(authority);
}

std::string shownUrl(const std::string &url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t authority = scheme + 3;
    const size_t slash = url.find('/', authority);
    const size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < authority)
        return url;
    return url.substr(0, authority) + url.substr(at + 1);
}
