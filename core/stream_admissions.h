// stream_admissions.h - per-source accounting of stream messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

// Non-opening stream messages counted after an opening before the next is
// refused: an admission whose counter is above this refuses.
constexpr uint32_t ADMISSION_MESSAGE_LIMIT = 765;

class StreamAdmissions {
public:
    // Accounts one stream message from source. Returns POST_OK when it is
    // admitted (and counted), or the refusing status.
    int32_t admit(uint32_t sourceId, bool opens, bool throttling);
    // Closes the source's admission (a counted message failed later).
    void close(uint32_t sourceId);
    // Sources with an admission open now.
    std::size_t openCount()
    {
        std::lock_guard<std::mutex> lock(admissionMutex);
        return admissions.size();
    }

    // Closes every admission (a core reused from a clean start).
    void forgetAll()
    {
        std::lock_guard<std::mutex> lock(admissionMutex);
        admissions.clear();
    }

private:
    std::mutex admissionMutex;
    // Source ID -> counter. Hashed: no order of sources is ever observed, and a
    // lookup must not grow with the number of open admissions.
    std::unordered_map<uint32_t, uint32_t> admissions;
};
