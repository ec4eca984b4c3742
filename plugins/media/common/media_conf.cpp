// media_conf.cpp - readConfFile: sections of "key value" lines.
#include "media_conf.h"

#include "config_text.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error texts further down spell these limits out as 256 KiB, 4096 and 40, so a changed limit
// needs its text changed too.
constexpr off_t MAX_FILE_BYTES = 256 * 1024;
constexpr size_t MAX_LINE_BYTES = 4096;
constexpr size_t MAX_NAME_BYTES = 40;


// Tab passes because it may separate key and value. A carriage return does not, so a file with
// CRLF line ends is refused at its first line. Going through unsigned char keeps bytes from 0x80
// up, such as UTF-8 text, from comparing as negative and being refused.
bool hasControlByte(const std::string &text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    return false;
}

// The whole file, or an error text. Opened without blocking so a FIFO in
// its place is refused rather than waited on.
bool slurp(const std::string &path, std::string &text, ConfFile &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Absence is reported apart from failure: missing is set and error stays empty, so a
        // caller can treat the file as optional.
        if (errno == ENOENT)
            out.missing = true;
        else
            out.error = path + ": cannot open: " + std::string(strerror(errno));
        return false;
    }
    struct stat status;
    // Checked on the open descriptor, not the path, so the file examined is the one read below.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > MAX_FILE_BYTES) {
        out.error = path + ": not a regular file of at most 256 KiB";
        close(fd);
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            out.error = path + ": cannot read: " + std::string(strerror(errno));
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, size_t(got));
    }
    close(fd);
    return true;
}

} // namespace

bool goodSectionName(const std::string &text)
{
    if (text.empty() || text.size() > MAX_NAME_BYTES)
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

std::string confError(const std::string &path, int line, const std::string &why)
{
    return path + ":" + std::to_string(line) + ": " + why;
}

// Takes digits only, so a sign or blank gives nullopt and no negative number can be read. Leading
// zeros are fine: "007" is 7. Nineteen digits can still exceed long long; strtoll then returns
// LLONG_MAX, which the range check refuses for any smaller high.
std::optional<long long> confNumber(const std::string &text, long long low, long long high)
{
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

ConfFile readConfFile(const std::string &path)
{
    ConfFile out;
    std::string text;
    if (!slurp(path, text, out))
        return out;
    // The unnamed section is there from the start, so sections.back() is valid for entries ahead
    // of any header, and even an empty file yields one section.
    std::vector<ConfSection> sections(1);
    std::set<std::string> names;
    int number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string raw = text.substr(start, end - start);
        // Without a final newline, end is text.size() and start passes it, which ends the loop.
        start = end + 1;
        ++number;
        // Tested on the raw line, so comment lines are held to the same rules.
        if (raw.size() > MAX_LINE_BYTES || hasControlByte(raw)) {
            out.error = confError(path, number, "a control byte, or a line over 4096 bytes");
            return out;
        }
        const std::string line = trimmedBlanks(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // A lone "[" or a missing "]" becomes an empty name, which goodSectionName refuses
            // just as it does "[]".
            const std::string name = line.size() >= 2 && line.back() == ']'
                                         ? line.substr(1, line.size() - 2)
                                         : std::string();
            if (!goodSectionName(name)) {
                out.error = confError(path, number,
                                      "a section is [name]: letters, digits, '_' and '-', at most 40");
                return out;
            }
            if (!names.insert(name).second) {
                out.error = confError(path, number, "section [" + name + "] given twice");
                return out;
            }
            sections.push_back(ConfSection{name, number, {}});
            continue;
        }
        // Only the first blank splits: "title front door" gives key "title" and value "front
        // door". Repeated keys are all kept, in file order.
        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos) {
            out.error = confError(path, number, "\"" + line.substr(0, 40) + "\" has no value");
            return out;
        }
        sections.back().entries.push_back(
            ConfEntry{line.substr(0, blank), trimmedBlanks(line.substr(blank + 1)), number});
    }
    // Handed over only once every line has parsed, so an error return never carries a partial
    // result.
    out.sections = std::move(sections);
    return out;
}
