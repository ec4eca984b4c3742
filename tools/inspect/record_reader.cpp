// record_reader.cpp - report lines into the report, with the log kept within bounds.
#include "record_reader.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "probe.h"

namespace {

// A text the child sent in hex ("-": empty).
std::string fromHex(const std::string &hex)
{
    std::string text;
    // Takes two digits at a time and ignores an odd one left over: "414" gives "A". The child
    // sends "-" for an empty text because a blank field would vanish when the record is split at
    // spaces.
    for (std::size_t i = 0; hex != "-" && 2 * i + 1 < hex.size(); ++i)
        text += char(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    return text;
}

} // namespace

// A chunk may end anywhere in a line or hold several lines; partial carries the unfinished one
// over to the next call.
void RecordReader::take(const char *data, std::size_t size)
{
    while (size > 0) {
        const char *newline = static_cast<const char *>(std::memchr(data, '\n', size));
        const std::size_t length = newline != nullptr ? std::size_t(newline - data) : size;
        const bool lineEnded = newline != nullptr;
        // With 4000 bytes held and 200 more coming, the line passes 4096: all 4200 are counted as
        // stray and the buffer is dropped. The rest of that line then takes this branch too, until
        // its newline.
        if (overlong || partial.size() + length > RECORD_BYTES_MAX) {
            countStray(partial.size() + length, lineEnded);
            partial.clear();
        } else {
            partial.append(data, length);
            if (lineEnded) {
                takeLine(partial);
                partial.clear();
            }
        }
        // The newline is consumed but is neither stored nor counted.
        const std::size_t used = length + (lineEnded ? 1 : 0);
        data += used;
        size -= used;
    }
}

void RecordReader::countStray(std::size_t bytes, bool lineEnded)
{
    // A long line arriving in pieces adds to the line count only with its first piece, while every
    // piece adds its bytes.
    if (!overlong)
        ++report.stray.lines;
    report.stray.bytes += bytes;
    overlong = !lineEnded;
}

void RecordReader::takeLog(LogLine log)
{
    // Either limit cuts a line. After a long line was refused for its bytes, a shorter one may
    // still fit and be kept.
    if (report.log.size() >= LOG_LINES_KEPT || keptLogBytes + log.text.size() > LOG_BYTES_KEPT) {
        ++report.logCut.lines;
        report.logCut.bytes += log.text.size();
        return;
    }
    // The size has to be added before the move, which leaves the text's content unspecified.
    keptLogBytes += log.text.size();
    report.log.push_back(std::move(log));
}

void RecordReader::takeLine(const std::string &tokenAndLine)
{
    // The length test comes first so that the index just past the token is valid: with a 32-digit
    // token a record has at least 33 characters.
    if (tokenAndLine.size() <= token.size() || tokenAndLine.compare(0, token.size(), token) != 0 ||
        tokenAndLine[token.size()] != ' ') {
        countStray(tokenAndLine.size(), true);
        return;
    }
    const std::string line = tokenAndLine.substr(token.size() + 1);
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    // The rest of the line after the tag and one space.
    auto rest = [&] { return line.size() > tag.size() + 1 ? line.substr(tag.size() + 1) : std::string(); };
    if (tag == RECORD_ENTER) {
        // Each enter record replaces the stage, so after a crash or a time-out it names the step
        // that never ended.
        fields >> report.stage;
    } else if (tag == RECORD_OPEN_FAILED) {
        report.openError = rest();
    } else if (tag == RECORD_EXPORTS) {
        report.opened = true;
        for (std::string name; fields >> name;)
            report.exports.push_back(name);
    } else if (tag == RECORD_DESCRIPTION) {
        PluginDescriptionText &text = report.description;
        text.present = true;
        for (std::string *field : {&text.name, &text.version, &text.summary, &text.licence, &text.url}) {
            std::string hex;
            fields >> hex;
            *field = fromHex(hex);
        }
    } else if (tag == RECORD_LOAD) {
        LoadOutcome load;
        long long micros = 0;
        std::string bytes;
        fields >> load.result >> micros >> load.posts >> bytes;
        load.milliseconds = double(micros) / 1000.0;
        auto *info = reinterpret_cast<unsigned char *>(&load.info);
        // Rebuilds the block byte by byte from the child's raw dump, so both sides must share one
        // PluginInfo layout. Bytes beyond its size are ignored.
        for (std::size_t i = 0; i < sizeof load.info && 2 * i + 1 < bytes.size(); ++i)
            info[i] = static_cast<unsigned char>(std::strtoul(bytes.substr(2 * i, 2).c_str(), nullptr, 16));
        report.load = load;
    } else if (tag == RECORD_UNLOAD) {
        UnloadOutcome unload;
        fields >> unload.result >> unload.posts;
        report.unload = unload;
    } else if (tag == RECORD_LOG) {
        LogLine log;
        fields >> log.level >> log.pluginId;
        std::getline(fields >> std::ws, log.text);
        takeLog(std::move(log));
    } else if (tag == RECORD_DONE) {
        report.finished = true;
    } else {
        // The token matched but the tag is unknown; the whole line, token included, counts as
        // stray.
        countStray(tokenAndLine.size(), true);
    }
}
