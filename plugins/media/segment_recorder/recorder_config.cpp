// recorder_config.cpp - readRecorderConfig.
#include "recorder_config.h"

#include <set>
#include <type_traits>

#include "media_conf.h"

namespace {

// Returns an empty string once the value is stored in config, else the reason for refusing it,
// without file or line; readRecorderConfig adds those. Keys must match exactly.
std::string applyKey(RecorderConfig &config, const ConfEntry &entry)
{
    const std::string &v = entry.value;
    // Stores v in field when confNumber accepts it within low..high. Each range below fits the
    // type of its field, so the cast loses nothing; a refused value leaves the field as it was.
    auto number = [&](long long low, long long high, auto &field, const char *why) -> std::string {
        const auto value = confNumber(v, low, high);
        if (!value)
            return std::string(entry.key) + " " + why;
        field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
        return std::string();
    };
    if (entry.key == "directory") {
        config.directory = v;
        return std::string();
    }
    if (entry.key == "segment_seconds")
        return number(1, 3600, config.segmentSeconds, "is a number of seconds from 1 to 3600");
    // The upper bound, 100 years, is 3153600000 s. keepWithinLimits multiplies the setting by
    // 1000000000, and the resulting 3.15e18 still fits an int64_t, which ends near 9.22e18.
    if (entry.key == "max_age_seconds")
        return number(0, 100ll * 365 * 86400, config.maxAgeSeconds, "is a number of seconds, 0 for none");
    if (entry.key == "min_free_percent")
        return number(0, 90, config.minFreePercent, "is a percentage from 0 to 90");
    if (entry.key == "min_free_bytes")
        return number(0, 1ll << 60, config.minFreeBytes, "is a number of bytes");
    if (entry.key == "queue_bytes")
        return number(1 << 20, 1ll << 34, config.queueBytes, "is a number of bytes, at least 1048576");
    if (entry.key == "check_seconds")
        return number(1, 60, config.checkSeconds, "is a number of seconds from 1 to 60");
    return "unknown key \"" + entry.key.substr(0, 40) + "\"";
}

} // namespace

RecorderConfigResult readRecorderConfig(const std::string &path)
{
    RecorderConfigResult result;
    const ConfFile file = readConfFile(path);
    if (!file.error.empty()) {
        result.error = file.error;
        return result;
    }
    std::set<std::string> seen;
    for (const ConfSection &section : file.sections) {
        if (!section.name.empty()) {
            result.error = confError(path, section.line, "this file has no sections");
            return result;
        }
        for (const ConfEntry &entry : section.entries) {
            // insert reports false for a key already seen, so a repeat is refused before applyKey
            // could overwrite the first value.
            const std::string why =
                seen.insert(entry.key).second ? applyKey(result.config, entry) : entry.key + " given twice";
            if (!why.empty()) {
                result.error = confError(path, entry.line, why);
                return result;
            }
        }
    }
    // The default is not empty, so this catches a directory key given with an empty value.
    if (result.config.directory.empty())
        result.error = confError(path, 0, "directory is empty");
    return result;
}
