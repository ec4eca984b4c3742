// settings_file.cpp - reading, building and atomically replacing core.xml.
#include "supervision/settings_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include "core/message.h"

namespace fs = std::filesystem;

namespace {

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

} // namespace

void buildSettingDocument(TiXmlDocument &document, bool enabled)
{
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto *root = new TiXmlElement("Zelk");
    root->SetAttribute("Delta", 0);
    auto *memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", int32_t(CORE_ID));
    memory->SetAttribute("Throttling", enabled ? 1 : 0);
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
    TiXmlDocument document;
    if (!document.LoadFile(path))
        return true;
    const TiXmlElement *root = document.FirstChildElement();
    if (root == nullptr)
        return true;
    const TiXmlElement *memory = root->FirstChildElement("Memory");
    if (memory == nullptr)
        return true;
    return throttlingValueEnabled(memory->Attribute("Throttling"));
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
        ::unlink(tempName.c_str());
        return false;
    }
    syncDirectoryOf(target);
    return true;
}
