// stream_admissions.cpp - per-source accounting of stream messages.
#include "core/stream_admissions.h"

#include <new>

#include <zelkserver/message.h>

// Keeps one counter per source under a single mutex: an opening message sets it to zero, later
// ones raise it, and a refusal leaves no entry, so the source must open again before more is
// admitted.
int32_t StreamAdmissions::admit(uint32_t sourceId, bool opens, bool throttling)
{
    std::lock_guard<std::mutex> lock(admissionMutex);
    auto found = admissions.find(sourceId);
    if (opens) {
        if (found == admissions.end()) {
            try {
                found = admissions.emplace(sourceId, 0).first;
            } catch (const std::bad_alloc &) {
                return POST_NO_MEMORY; // the admission stays closed
            }
        } else {
            found->second = 0;
        }
    } else if (found == admissions.end()) {
        return POST_NOT_ADMITTED;
    } else if (found->second > ADMISSION_MESSAGE_LIMIT) {
        // The counter is tested before it is raised: 0 to 765 pass, so 766 messages may follow an
        // opening and the 767th is refused.
        admissions.erase(found);
        return POST_ADMISSION_LIMIT;
    } else {
        ++found->second;
    }
    if (throttling) {
        admissions.erase(found);
        return POST_THROTTLED;
    }
    return POST_OK;
}

void StreamAdmissions::close(uint32_t sourceId)
{
    std::lock_guard<std::mutex> lock(admissionMutex);
    admissions.erase(sourceId);
}
