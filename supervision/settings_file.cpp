// settings_file.cpp - reading, building and atomically replacing core.xml.
#include "supervision/settings_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <zelkserver/message.h>
#include <zelkserver/notices.h>
#include "supervision/markup_depth.h"

namespace fs = std::filesystem;

namespace {

// The file is read as the parser's LoadFile would read it, but only when it
// is a regular file of at most this size: a directory, a device or a pipe,
// or a file far larger than any settings file, counts as unreadable.
constexpr off_t MAX_SETTINGS_FILE_BYTES = 1 << 20;
constexpr std::size_t PARSE_PADDING = 8;

// More links than this in a chain are treated as a loop.
constexpr int MAX_LINK_HOPS = 40;
constexpr int MAX_TEMP_ATTEMPTS = 100;

// The file that path finally names, following symbolic links (also dangling
// ones, whose target is created). Empty when the chain does not end.
fs::path finalTarget(const fs::path &path)
{
    fs::path current = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error)))
            return current;
        const fs::path next = fs::read_symlink(current, error);
        if (error)
            return fs::path();
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return fs::path();
}

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}

// A new, empty file beside target, created with the process's usual mode
// (0666 less the umask). Returns its descriptor and name, or -1.
int createTempBeside(const fs::path &target, std::string &name)
{
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < MAX_TEMP_ATTEMPTS; ++attempt) {
        name = target.string() + ".tmp." + std::to_string(getpid()) + "." +
               std::to_string(sequence.fetch_add(1));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void syncDirectoryOf(const fs::path &file)
{
    const fs::path directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool readSettingsBytes(const std::string &path, std::string &bytes)
{
    // Non-blocking, so that opening a pipe with no writer does not wait.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > MAX_SETTINGS_FILE_BYTES)
        return false;
    // The file may grow after fstat: the buffer starts one byte beyond its
    // size, grows while it fills, and never beyond one byte past the cap.
    const std::size_t limit = std::size_t(MAX_SETTINGS_FILE_BYTES) + 1;
    bytes.resize(std::size_t(info.st_size) + 1);
    std::size_t length = 0;
    for (;;) {
        if (length == bytes.size()) {
            if (length == limit)
                break;
            bytes.resize(std::min(limit, 2 * length));
        }
        const ssize_t got = ::read(file.fd, bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        length += std::size_t(got);
    }
    if (length > std::size_t(MAX_SETTINGS_FILE_BYTES))
        return false;
    bytes.resize(length);
    return true;
}

void buildSettingDocument(TiXmlDocument &document, bool enabled)
{
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto *root = new TiXmlElement(ZELK_XML_ROOT);
    root->SetAttribute(ZELK_XML_DELTA, 0);
    auto *memory = new TiXmlElement(ZELK_XML_MEMORY);
    memory->SetAttribute(ZELK_XML_ID, int32_t(CORE_ID));
    memory->SetAttribute(ZELK_XML_THROTTLING, enabled ? 1 : 0);
    root->LinkEndChild(memory);
    document.LinkEndChild(root);
}

std::string settingsFileText(const TiXmlDocument &document)
{
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    return printer.Str();
}

bool throttlingValueEnabled(const char *text)
{
    if (text == nullptr)
        return true;
    // Wide parse: a value beyond the 32-bit range is a non-zero value, never
    // a wrapped-around 0; strtoll saturates out-of-range values.
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end == text || value != 0;
}

bool readThrottlingEnabled(const std::string &path)
{
    std::string text;
    if (!readSettingsBytes(path, text))
        return true;
    return throttlingEnabledInText(text);
}

bool throttlingEnabledInText(const std::string &text)
{
    // The parser recurses once per level of nesting, reading and again when
    // the tree is deleted: text nested deeper than any settings file could
    // be is not handed to it.
    if (elementDepthBound(text.c_str()) > MAX_SETTINGS_DEPTH)
        return true;
    // A few more NUL bytes after the text: the parser may step over the
    // terminator by up to three bytes when the text ends inside a multi-byte
    // character, and then finds another NUL instead of foreign memory.
    std::string padded = text;
    padded.append(PARSE_PADDING, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str());
    if (document.Error())
        return true;
    const TiXmlElement *root = document.FirstChildElement();
    if (root == nullptr)
        return true;
    const TiXmlElement *memory = root->FirstChildElement(ZELK_XML_MEMORY);
    if (memory == nullptr)
        return true;
    return throttlingValueEnabled(memory->Attribute(ZELK_XML_THROTTLING));
}

std::string finalLinkTarget(const std::string &path)
{
    return finalTarget(path).string();
}

bool replaceFileAtomically(const std::string &path, const std::string &bytes)
{
    const fs::path target = finalTarget(path);
    if (target.empty())
        return false;
    std::string tempName;
    const int fd = createTempBeside(target, tempName);
    if (fd < 0)
        return false;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0)
        ::fchmod(fd, existing.st_mode & 07777);
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tempName.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int stepError = errno;
        ::unlink(tempName.c_str());
        errno = stepError;
        return false;
    }
    syncDirectoryOf(target);
    return true;
}
