// segment_store.cpp - names, the crash-safe publish and the recovery scan.
#include "segment_store.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The division drops the part of a second: 1700000000500000000 with the format of segmentBaseName
// gives 20231114-221320. The formats used here need at most 20 characters.
std::string utcText(int64_t wallNs, const char *format)
{
    const time_t seconds = time_t(wallNs / 1000000000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// fsync works on the file, not on the descriptor that wrote it, so a freshly opened one is enough.
// A directory is synced the same way, with O_DIRECTORY in flags.
bool fsyncPath(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

uint32_t be32(const uint8_t *p)
{
    // Each byte is widened before its shift, so a first byte of 128 or more does not shift into a
    // sign bit. 00 00 01 08 gives 264.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads exactly size bytes at offset; false at the end of the file.
bool readAt(int fd, uint64_t offset, void *out, size_t size)
{
    return pread(fd, out, size, off_t(offset)) == ssize_t(size);
}

// One box header at offset: its type and total size; false when the
// header is cut off or the size is impossible.
bool boxAt(int fd, uint64_t offset, uint64_t end, char type[5], uint64_t &size, uint64_t &header)
{
    uint8_t bytes[16];
    if (offset + 8 > end || !readAt(fd, offset, bytes, 8))
        return false;
    size = be32(bytes);
    std::memcpy(type, bytes + 4, 4);
    type[4] = '\0';
    header = 8;
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (size == 1) {
        if (offset + 16 > end || !readAt(fd, offset + 8, bytes + 8, 8))
            return false;
        size = uint64_t(be32(bytes + 8)) << 32 | be32(bytes + 12);
        header = 16;
    }
    // A size below the header's length would make the callers' loops crawl or stand still. Size 0,
    // which in MP4 means "up to the end of the file", is refused as well.
    return size >= header && size != 0;
}

// Frames of a moof: the sample counts of its trun boxes.
uint64_t framesOfMoof(int fd, uint64_t begin, uint64_t end)
{
    uint64_t frames = 0;
    char type[5];
    uint64_t size = 0, header = 0;
    for (uint64_t at = begin; boxAt(fd, at, end, type, size, header) && at + size <= end; at += size) {
        if (std::strcmp(type, "traf") == 0) {
            // The trun boxes lie inside traf, so the function calls itself on the traf's contents.
            frames += framesOfMoof(fd, at + header, at + size);
        } else if (std::strcmp(type, "trun") == 0) {
            uint8_t count[4];
            // The sample count comes after one version byte and three flag bytes, hence the 4.
            if (readAt(fd, at + header + 4, count, 4))
                frames += be32(count);
        }
    }
    return frames;
}

} // namespace

std::string segmentEventLine(const SegmentInfo &info)
{
    // Large enough at the extreme: five numbers of up to 20 digits and 37 characters of labels
    // make 137, plus the closing zero.
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, " frames=%llu bytes=%llu dropped=%llu first=%llu last=%llu",
                  (unsigned long long)info.frames, (unsigned long long)info.bytes,
                  (unsigned long long)info.dropped, (unsigned long long)info.firstSequence,
                  (unsigned long long)info.lastSequence);
    return std::string("segment closed camera=") + info.camera +
           " start=" + utcText(info.startWallNs, "%Y-%m-%dT%H:%M:%SZ") +
           " end=" + utcText(info.endWallNs, "%Y-%m-%dT%H:%M:%SZ") + numbers +
           (info.recovered ? " recovered=1" : "") + " path=" + info.path;
}

// Names have a resolution of one second, such as front-20231114-221320; publishSegment settles
// clashes with a number. isBase and recoverPartials depend on this layout.
std::string segmentBaseName(const std::string &camera, int64_t wallNs)
{
    return camera + "-" + utcText(wallNs, "%Y%m%d-%H%M%S");
}

// Adds 10 characters, the dot in front and the 9 of ".mp4.part", which isPartName and closePartial
// take off again. The dot also keeps isSegmentName from matching, so retention passes over files
// being written.
std::string partName(const std::string &base)
{
    return "." + base + ".mp4.part";
}

namespace {

// "<camera>-YYYYMMDD-HHMMSS[-n]" with a camera name of letters, digits, '_'
// and '-'.
bool isBase(const std::string &base)
{
    size_t stamp = std::string::npos;
    for (size_t i = 2; i + 15 <= base.size(); ++i) { // a camera name of one byte or more
        // i is where the date would start: in front-20231114-221320 it is 6, with dashes at 5 and
        // 14. Only digits are required, not a real date.
        bool fits = base[i - 1] == '-' && base[i + 8] == '-';
        for (size_t k = 0; fits && k < 15; ++k)
            if (k != 8 && !std::isdigit(static_cast<unsigned char>(base[i + k])))
                fits = false;
        // After the time comes the end or a dash, as in the "-1" of a clashing name. What follows
        // that dash is held only to the character check below.
        if (fits && (i + 15 == base.size() || base[i + 15] == '-'))
            stamp = i;
    }
    if (stamp == std::string::npos)
        return false;
    for (size_t i = 0; i < base.size(); ++i) {
        const char c = base[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool endsWith(const std::string &text, const std::string &end)
{
    // The size test comes first, because the unsigned subtraction would wrap for a text shorter
    // than end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

bool isSegmentName(const std::string &name)
{
    // name[0] is read only once the ending has matched, so the name is not empty there.
    return endsWith(name, ".mp4") && name[0] != '.' && isBase(name.substr(0, name.size() - 4));
}

bool isPartName(const std::string &name)
{
    return name.size() > 10 && name[0] == '.' && endsWith(name, ".mp4.part") &&
           isBase(name.substr(1, name.size() - 10));
}

std::string publishSegment(const std::string &dir, const std::string &part, const std::string &base,
                           std::string &error)
{
    const std::string from = dir + "/" + part;
    // The contents reach the disk before the rename, so that after a power failure the final name
    // does not stand for data that was still in memory.
    if (!fsyncPath(from, O_RDONLY)) {
        error = systemError("fsync " + from);
        return std::string();
    }
    for (int n = 0; n < 1000; ++n) {
        const std::string to = dir + "/" + base + (n == 0 ? "" : "-" + std::to_string(n)) + ".mp4";
        // RENAME_NOREPLACE makes the test for a taken name and the rename one step, so an existing
        // segment is not overwritten. EEXIST leads on to base-1, base-2 and so on up to base-999;
        // another error ends the attempt.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            // The new name is an entry in the directory, which needs its own fsync to survive a
            // power failure.
            if (!fsyncPath(dir, O_RDONLY | O_DIRECTORY)) {
                error = systemError("fsync " + dir);
                return std::string();
            }
            return to;
        }
        if (errno != EEXIST) {
            error = systemError("rename " + from);
            return std::string();
        }
    }
    error = "rename " + from + ": every name taken";
    return std::string();
}

// Walks the top-level boxes and finds where the last whole fragment, a moof with its mdat, ends.
// With the header up to 800, a moof to 1000 and an mdat to 6000, complete is 6000; a following
// moof whose mdat is cut off leaves it there.
FragmentScan scanFragments(const std::string &path)
{
    FragmentScan scan;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return scan;
    struct stat status;
    fstat(fd, &status);
    const uint64_t end = uint64_t(status.st_size);
    uint64_t pendingFrames = 0;
    bool afterMoof = false;
    char type[5];
    uint64_t size = 0, header = 0;
    for (uint64_t at = 0; boxAt(fd, at, end, type, size, header) && at + size <= end; at += size) {
        if (std::strcmp(type, "moof") == 0) {
            // Held back until the mdat proves whole, so frames whose data was cut off are not
            // counted.
            pendingFrames = framesOfMoof(fd, at + header, at + size);
            afterMoof = true;
        } else if (std::strcmp(type, "mdat") == 0 && afterMoof) {
            scan.complete = at + size;
            scan.frames += pendingFrames;
            afterMoof = false;
        } else if (!afterMoof && scan.complete != 0) {
            scan.complete = at + size; // a box after a whole fragment (mfra, say)
        }
    }
    close(fd);
    return scan;
}

bool closePartial(const std::string &dir, const std::string &part, const std::string &camera,
                  int64_t startWallNs, SegmentInfo &info, std::string &error)
{
    const std::string path = dir + "/" + part;
    const FragmentScan scan = scanFragments(path);
    // Nothing playable is in the file, so it is removed. The result is false even then, with error
    // saying what happened, because there is no segment to report.
    if (scan.complete == 0) {
        if (unlink(path.c_str()) != 0) {
            error = systemError("remove " + path);
            return false;
        }
        error = path + " held no complete fragment: removed";
        return false;
    }
    // Cuts off the unfinished tail before publishing, so the fsync in publishSegment covers the
    // shortened file.
    if (truncate(path.c_str(), off_t(scan.complete)) != 0) {
        error = systemError("truncate " + path);
        return false;
    }
    struct stat status;
    const int64_t endNs = stat(path.c_str(), &status) == 0
                              ? int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec
                              : startWallNs;
    const std::string base = part.substr(1, part.size() - 10);
    const std::string published = publishSegment(dir, part, base, error);
    if (published.empty())
        return false;
    // The file does not tell drops or bus sequences, so these are 0; abandon fills them in from
    // what it knows. bytes is the length kept, boxes included.
    info = SegmentInfo{camera, published, startWallNs, endNs, scan.frames, scan.complete, 0, 0, 0, true};
    return true;
}

void recoverPartials(const std::string &dir, std::vector<SegmentInfo> &closed,
                     std::vector<std::string> &problems)
{
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr)
        return;
    // The names are gathered before any work begins, since closePartial renames and removes
    // entries of the directory being read.
    std::vector<std::string> parts;
    while (const struct dirent *entry = readdir(listing))
        if (isPartName(entry->d_name))
            parts.push_back(entry->d_name);
    closedir(listing);
    for (const std::string &part : parts) {
        // ".<camera>-YYYYMMDD-HHMMSS.mp4.part": the camera and the start.
        const std::string base = part.substr(1, part.size() - 10);
        // The last 16 characters are a dash and the 15 of the time, so front-20231114-221320
        // leaves "front". Dashes within the camera name do no harm, as the cut is made from the
        // end.
        const std::string camera = base.substr(0, base.size() - 16);
        struct tm utc = {};
        strptime(base.substr(base.size() - 15).c_str(), "%Y%m%d-%H%M%S", &utc);
        // timegm reads the fields as UTC, matching the gmtime_r that wrote them; mktime would
        // shift the start by the local time zone.
        const int64_t startNs = int64_t(timegm(&utc)) * 1000000000;
        SegmentInfo info;
        std::string error;
        if (closePartial(dir, part, camera, startNs, info, error))
            closed.push_back(info);
        else
            problems.push_back(error);
    }
}
