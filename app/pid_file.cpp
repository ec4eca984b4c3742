// pid_file.cpp - claiming the daemon's pid file under a lock held for life.
#include "app/pid_file.h"

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PID_FILE_MODE = 0644;
// A name that keeps changing under us (instances starting and stopping at
// that moment) is tried this often before the claim fails.
constexpr int MAX_CLAIM_ATTEMPTS = 16;
constexpr size_t MAX_PID_TEXT = 64;

// Opens the file, creating it when there is none; existed says which. A
// file with another name too (a hard link) is refused like a symbolic link
// (EMLINK): writing the pid would replace another file's contents.
int openPidFile(const std::string &path, bool &existed)
{
    const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               PID_FILE_MODE);
    existed = created < 0 && errno == EEXIST;
    if (!existed)
        return created;
    const int opened = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat file {};
    if (opened >= 0 && (::fstat(opened, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink > 1)) {
        const int refusal = S_ISREG(file.st_mode) ? EMLINK : EINVAL;
        ::close(opened);
        errno = refusal;
        return -1;
    }
    return opened;
}

// True while path still names the file open on fd (a stopping instance may
// have removed it, and a starting one created a new file under the name).
bool stillNamed(int fd, const std::string &path)
{
    struct stat opened {}, named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string readText(int fd)
{
    char text[MAX_PID_TEXT] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    return got > 0 ? std::string(text, size_t(got)) : std::string();
}

// The pid a text names, as libdaemon writes it ("1234\n"); 0 for none.
pid_t pidNamedBy(const std::string &text)
{
    char *end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    const bool whole = end != text.c_str() && (*end == '\0' || *end == '\n');
    return whole && pid > 0 && pid == long(pid_t(pid)) ? pid_t(pid) : 0;
}

// libdaemon's own record lock on the whole file, taken around the rewrite so
// that its readers see the old text or the new one, never a half.
bool libdaemonLock(int fd, short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_SETLKW, &range) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The claimed file's descriptor, for the fork handler: a child must not keep
// a share of the server's lock.
std::atomic<int> lockedFd{-1};

void closeLockInChild()
{
    const int fd = lockedFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void closeLockInForkedChildren()
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, closeLockInChild); });
}

bool writePid(int fd)
{
    const std::string text = std::to_string(long(getpid())) + "\n";
    if (!libdaemonLock(fd, F_WRLCK))
        return false;
    const bool written = ::ftruncate(fd, 0) == 0 &&
                         ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    const int writeError = errno;
    libdaemonLock(fd, F_UNLCK);
    errno = writeError;
    return written;
}

} // namespace

PidFileLock::~PidFileLock()
{
    // In a forked child the descriptor is already closed (and its number
    // may be another file's by now).
    if (fd >= 0 && owner == ::getpid()) {
        lockedFd.store(-1);
        ::close(fd);
    }
}

void PidFileLock::removeFile()
{
    if (fd >= 0 && owner == ::getpid())
        ::unlink(claimedPath.c_str());
}

pid_t PidFileLock::heldBy(const std::string &path)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0)
        return 0;
    // A shared lock is refused only while an instance holds its exclusive one.
    const bool held = ::flock(file, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const pid_t pid = held ? pidNamedBy(readText(file)) : 0;
    ::close(file);
    return pid;
}

PidFileLock::Outcome PidFileLock::claim(const std::string &path)
{
    for (int attempt = 0; attempt < MAX_CLAIM_ATTEMPTS; ++attempt) {
        bool existed = false;
        const int file = openPidFile(path, existed);
        if (file < 0)
            return FAILED;
        if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
            const int lockError = errno;
            holderPid = pidNamedBy(readText(file));
            ::close(file);
            errno = lockError == EWOULDBLOCK ? EEXIST : lockError;
            return lockError == EWOULDBLOCK ? RUNNING : FAILED;
        }
        if (!stillNamed(file, path)) {
            ::close(file);
            continue;
        }
        // Nobody holds the file: whatever it says is left by an instance
        // that ended. It is rewritten in place, under the lock.
        staleFound = existed;
        previous = readText(file);
        if (!writePid(file)) {
            const int writeError = errno;
            ::close(file);
            errno = writeError;
            return FAILED;
        }
        fd = file;
        owner = ::getpid();
        claimedPath = path;
        closeLockInForkedChildren();
        lockedFd.store(fd);
        return CLAIMED;
    }
    errno = EAGAIN;
    return FAILED;
}
