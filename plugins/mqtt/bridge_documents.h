// bridge_documents.h - turns what the core posts into the bridge's JSON texts.
//
// The core announces itself with XML documents (the modules report, the
// throttling setting and the throttling state) and with text notices; each
// retained topic holds the JSON form of the latest of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

enum class DocumentKind { Modules, Setting, State, Other };

// Which of the core's documents a printed XML text is, told by its elements
// and attributes without a full parse (cheap enough for the delivery thread).
DocumentKind classifyDocument(const std::string &xml);

// The modules report as JSON:
//   {"core": {"name", "version", "id", "file"},
//    "plugins": [{"file", "id", "opened", "open_code", "load_time_ms",
//                 "open_time_ms"}, ...]}     (IDs unsigned, in table order)
// Nothing when the text is not a modules report.
std::optional<nlohmann::json> modulesJson(const std::string &xml);

// The latest memory picture, fed by the setting and the state documents.
struct MemoryView {
    std::optional<bool> throttlingEnabled; // the setting in core.xml
    std::optional<bool> lowMemory;         // the state document's Throttling
    std::optional<int64_t> time;           // the state document's Time

    // Takes in a setting or state document; false when it is neither.
    bool apply(const std::string &xml);
    // {"throttling_enabled", "low_memory", "time"}; null where not yet known.
    nlohmann::json json() const;
};

// One text notice: {"seq", "time", "kind", "text"} and, for a clock jump,
// "seconds". kind is "clock_jump", "memory_low", "memory_ok", "text", or for
// a media plugin's event line (media.h) "stream_lost", "stream_restored" or
// "segment_closed" with the line's fields ("camera", "path", "frames" ...;
// digits as numbers).
nlohmann::json eventJson(uint64_t seq, int64_t timeSeconds, const std::string &text);

// JSON text safe for any 8-bit input (bytes that are not UTF-8 are replaced).
std::string jsonText(const nlohmann::json &value);
