// segment_store.h - the recorder's directory: segment names, putting a
// finished file into place in a crash-safe order, and closing what a crash
// or a full disk left half-written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A closed segment as "segment closed" reports it.
struct SegmentInfo {
    std::string camera;
    std::string path;
    int64_t startWallNs = 0;
    int64_t endWallNs = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    uint64_t firstSequence = 0; // the frames' sequence numbers, first and last
    uint64_t lastSequence = 0;
    bool recovered = false; // closed from a half-written file
};

// "segment closed camera=... start=... end=... frames=... bytes=...
// dropped=... first=... last=... [recovered=1] path=..." (first and last:
// the sequence numbers of the frames written; 0 0 in a recovered one) (times in UTC, ISO 8601).
std::string segmentEventLine(const SegmentInfo &info);

// "<camera>-YYYYMMDD-HHMMSS" of a UTC time.
std::string segmentBaseName(const std::string &camera, int64_t wallNs);
// The name a segment is written under until it is closed.
std::string partName(const std::string &base);
// Whether a name is one of the recorder's closed segments (<camera>-
// YYYYMMDD-HHMMSS[-n].mp4) or of its half-written ones (.<...>.mp4.part).
bool isSegmentName(const std::string &name);
bool isPartName(const std::string &name);

// Puts dir/part into place as dir/<base>.mp4 (or <base>-1.mp4 ... when that
// name is taken: a closed segment is never overwritten): fsync the file,
// rename it, fsync the directory. The final path, or empty with error set.
std::string publishSegment(const std::string &dir, const std::string &part, const std::string &base,
                           std::string &error);

// What the top-level boxes of a fragmented MP4 say: the length up to the
// end of the last complete fragment (a moof followed by its whole mdat) and
// the frames in those fragments. complete is 0 when no fragment is whole.
struct FragmentScan {
    uint64_t complete = 0;
    uint64_t frames = 0;
};
FragmentScan scanFragments(const std::string &path);

// Cuts a half-written segment back to its last complete fragment and
// publishes it; removes it when it has none. Fills info (recovered set);
// false when it was removed or could not be handled (error says which).
bool closePartial(const std::string &dir, const std::string &part, const std::string &camera,
                  int64_t startWallNs, SegmentInfo &info, std::string &error);

// Every half-written segment in dir, closed or removed: the closed ones in
// closed, a line per removed or failed one in problems.
void recoverPartials(const std::string &dir, std::vector<SegmentInfo> &closed,
                     std::vector<std::string> &problems);
