// retention.cpp - deleting the oldest closed segments first.
#include "retention.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "media_thread.h"
#include "segment_store.h"

namespace {

struct Closed {
    std::string name;
    int64_t mtimeNs;
};

// Lists the closed segments, oldest first, which lets keepWithinLimits delete from the front. An
// unreadable directory gives an empty list, so nothing is deleted.
std::vector<Closed> closedSegments(int dirFd)
{
    std::vector<Closed> found;
    // closedir also closes the descriptor under the listing, so it gets a duplicate; the caller
    // still needs dirFd for unlinkat.
    DIR *listing = fdopendir(dup(dirFd));
    if (listing == nullptr)
        return found;
    while (const struct dirent *entry = readdir(listing)) {
        if (!isSegmentName(entry->d_name))
            continue;
        struct stat status;
        // Without following links, a symbolic link is judged as itself and fails S_ISREG, even
        // when it points to a regular file.
        if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        found.push_back(Closed{entry->d_name, int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec});
    }
    closedir(listing);
    std::sort(found.begin(), found.end(), [](const Closed &a, const Closed &b) {
        // Equal times fall back to the name, so the order does not depend on how readdir lists the
        // files.
        return a.mtimeNs != b.mtimeNs ? a.mtimeNs < b.mtimeNs : a.name < b.name;
    });
    return found;
}

bool shortOfSpace(int dirFd, const RecorderConfig &config)
{
    struct statvfs fs;
    if (fstatvfs(dirFd, &fs) != 0)
        return false;
    const uint64_t freeBytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    const uint64_t total = uint64_t(fs.f_blocks) * fs.f_frsize;
    // The larger of the two limits counts. Dividing by 100 first keeps the product small:
    // 1000000000000 bytes at 5 percent need 50000000000 free.
    const uint64_t need = std::max<uint64_t>(uint64_t(config.minFreeBytes),
                                             total / 100 * uint64_t(config.minFreePercent));
    return freeBytes < need;
}

} // namespace

int keepWithinLimits(const RecorderConfig &config, const std::function<void(const std::string &)> &deleted)
{
    const int dirFd = open(config.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    std::vector<Closed> segments = closedSegments(dirFd);
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    int count = 0;
    size_t next = 0;
    auto removeNext = [&] {
        if (unlinkat(dirFd, segments[next].name.c_str(), 0) == 0) {
            ++count;
            deleted(config.directory + "/" + segments[next].name);
        }
        // Advances after a failed unlink too, so a file that cannot be removed is skipped and both
        // loops below end.
        ++next;
    };
    if (config.maxAgeSeconds > 0)
        while (next < segments.size() && nowNs - segments[next].mtimeNs > config.maxAgeSeconds * 1000000000)
            removeNext();
    // Free space is measured again before each deletion, so deleting stops once the limit is met.
    while (next < segments.size() && shortOfSpace(dirFd, config))
        removeNext();
    close(dirFd);
    return count;
}

RetentionKeeper::RetentionKeeper(const RecorderConfig &config, std::function<void(const std::string &)> deleted)
    : settings(config), onDelete(std::move(deleted))
{
    thread = std::thread([this] { run(); });
}

RetentionKeeper::~RetentionKeeper()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // The join comes after the lock is released, because run needs the mutex to see stopping.
        // It waits for a pass in progress to finish.
        wake.notify_one();
    }
    thread.join();
}

void RetentionKeeper::nudge()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The flag outlasts a running pass: the next wait then returns at once and another pass
    // follows. Several nudges before that merge into one.
    nudged = true;
    wake.notify_one();
}

void RetentionKeeper::run()
{
    nameThisThread("retention", std::string());
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // The pass runs unlocked, so nudge does not wait for file deletions. The first one starts
        // right away, before any wait.
        lock.unlock();
        keepWithinLimits(settings, onDelete);
        lock.lock();
        wake.wait_for(lock, std::chrono::seconds(settings.checkSeconds), [this] { return stopping || nudged; });
        nudged = false;
    }
}
