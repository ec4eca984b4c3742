// retention.h - keeping the recordings directory within its limits: the
// oldest closed segments go first, by age and to keep space free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "recorder_config.h"

// One pass: deletes closed segments (segment_store.h's names, regular files
// directly in the directory, nothing else) older than maxAgeSeconds, then
// the oldest ones while the file system has less free space than asked.
// A segment being written is not a closed segment and is never deleted.
// Each deleted file's path is handed to deleted. Returns the count.
int keepWithinLimits(const RecorderConfig &config, const std::function<void(const std::string &)> &deleted);

// Runs keepWithinLimits every checkSeconds and whenever nudged.
class RetentionKeeper {
public:
    RetentionKeeper(const RecorderConfig &config, std::function<void(const std::string &)> deleted);
    ~RetentionKeeper();
    RetentionKeeper(const RetentionKeeper &) = delete;
    RetentionKeeper &operator=(const RetentionKeeper &) = delete;

    void nudge(); // a segment was closed

private:
    void run();

    RecorderConfig settings;
    std::function<void(const std::string &)> onDelete;
    std::mutex mutex;
    std::condition_variable wake;
    bool nudged = false;
    bool stopping = false;
    std::thread thread;
};
