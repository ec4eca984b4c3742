// recorder_config.h - the settings of segment_recorder.conf.
#pragma once

#include <cstdint>
#include <string>

struct RecorderConfig {
    std::string directory = "recordings"; // relative: to the working directory
    int segmentSeconds = 60;
    int64_t maxAgeSeconds = 0;  // 0: segments are not deleted for their age
    int minFreePercent = 5;     // of the file system holding the directory
    int64_t minFreeBytes = 0;
    int64_t queueBytes = 64ll << 20; // per camera, before frames are dropped
    int checkSeconds = 60;      // retention runs at least this often
};

struct RecorderConfigResult {
    RecorderConfig config;
    std::string error; // "file:line: why" when refused
};

// "key value" lines; a missing file gives the defaults. Keys: directory,
// segment_seconds (1..3600), max_age_seconds, min_free_percent (0..90),
// min_free_bytes, queue_bytes (1 MiB and up), check_seconds (1..60).
RecorderConfigResult readRecorderConfig(const std::string &path);
