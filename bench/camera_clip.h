// camera_clip.h - the camera scenarios' clip and their ffmpeg segmenters:
// a 1080p25 H.264 clip made with ffmpeg's test source, split into its
// access units, and one `ffmpeg -re -c copy -f segment` per stream beside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results.h"

namespace bench {

// Makes the clip (raw H.264, libx264 without B-frames, an access unit
// delimiter before every frame); false when ffmpeg could not.
bool makeClip(const std::string &path, double seconds);
// The clip's access units: each starts at an access unit delimiter.
std::vector<std::vector<uint8_t>> accessUnits(const std::string &path);
// N ffmpeg segmenters at once on the clip at its real rate, writing into
// directory; their CPU in all (ns), or a negative value when one failed.
double runFfmpegSegmenters(const std::string &clip, const std::string &directory, int streams);
// The same into a fresh directory segments, their CPU per stream added to
// results as the "ffmpeg segment" row of scenario and config (a failure
// when one failed).
void addFfmpegSegmenters(Results &results, const std::string &scenario, const std::string &config,
                         const std::string &clip, const std::string &segments, int streams);

} // namespace bench
