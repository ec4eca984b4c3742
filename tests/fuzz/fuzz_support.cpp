// fuzz_support.cpp - input reader, scratch directory and invariant report.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <wx/log.h>

void FuzzInput::fill(void *out, size_t length)
{
    const size_t available = offset < size ? size - offset : 0;
    const size_t taken = length < available ? length : available;
    std::memcpy(out, data + offset, taken);
    offset += taken;
}

namespace {

struct Scratch {
    std::string path;
    Scratch()
    {
        // In memory where there is a tmpfs: the settings target syncs each
        // file it writes, which on a disk would bound its speed.
        std::error_code error;
        const std::string base = std::filesystem::is_directory("/dev/shm", error)
                                     ? std::string("/dev/shm")
                                     : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/zelk-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            invariantBroken("no scratch directory");
        path = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

const std::string &scratchDirectory()
{
    static Scratch scratch;
    return scratch.path;
}

std::size_t threadCount()
{
    // The twentieth field of /proc/self/stat; the second, the command name
    // in parentheses, may itself hold spaces, so counting starts after it.
    char text[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const char *field = std::strrchr(text, ')');
    for (int index = 2; field != nullptr && index < 20; ++index)
        field = std::strchr(field + 1, ' ');
    return field == nullptr ? 0 : std::strtoul(field + 1, nullptr, 10);
}

bool threadNamed(const char *prefix)
{
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        char name[32] = {};
        const int fd = ::open((task.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // the thread has just ended
        const ssize_t got = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        if (got > 0 && std::strncmp(name, prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

void quietLogging()
{
    wxLog::EnableLogging(false);
}

void invariantBroken(const char *what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
