// media_post.cpp - the posts of frames, parameters and events.
#include "media_post.h"

#include <zelkserver/zero_copy.h>

// Resolved from the server at load time; absent in an older server.
#pragma weak zelkserver_payload_alloc
#pragma weak zelkserver_payload_free
#pragma weak zelkserver_post_adopt
#pragma weak zelkserver_post_external

namespace {

// The weak symbols have a null address when the server lacks them. All three are required
// together, since a buffer that was allocated but refused must also be freed.
bool canAdopt()
{
    return &zelkserver_payload_alloc != nullptr && &zelkserver_payload_free != nullptr &&
           &zelkserver_post_adopt != nullptr;
}

// The frame packed into a buffer of the core's heap and handed to the bus.
// False when there is no buffer or the bus does not take it zero-copy:
// then nothing was posted and the caller copies.
bool postAdopted(Message message, const ZelkFrameHeader &header, const uint8_t *data, size_t size,
                 int32_t &status)
{
    // Summed as size_t and compared first, because the allocation and payloadSize take 32 bits.
    const size_t total = sizeof header + size;
    if (!canAdopt() || total > UINT32_MAX)
        return false;
    void *buffer = zelkserver_payload_alloc(uint32_t(total));
    if (buffer == nullptr)
        return false;
    zelk_media_pack(buffer, total, &header, sizeof header, data, size);
    message.payload = buffer;
    message.payloadSize = uint32_t(total);
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    zelkserver_post_adopt(&message, &result);
    // On POST_OK the buffer belongs to the bus and must not be touched here again.
    if (result.status != POST_OK)
        zelkserver_payload_free(buffer); // refused: still ours
    // Only this status asks for a copy. Any other refusal is final and returned as the post's
    // result, so the same frame is not posted a second time.
    if (result.status == POST_NOT_ZERO_COPY)
        return false;
    status = result.status;
    return true;
}

Message frameMessage(uint32_t streamId, bool opening)
{
    Message message = blankMessage(streamId, FLAG_MASK0, ZELK_TYPE_MEDIA_FRAME);
    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = opening ? 1 : 0;
    return message;
}

} // namespace

// An opening post sets the count to 0 and 766 further accepted posts bring it to 766, at which
// point mustOpen() asks for a new opening. A refusal leaves the count alone but sets closed, so
// the next post opens whatever the count is.
void AdmissionKeeper::posted(bool opened, int32_t status)
{
    if (status != POST_OK) {
        closed = true;
        return;
    }
    closed = false;
    sinceOpen = opened ? 0 : sinceOpen + 1;
}

int32_t postFrame(PostFunctionPtr post, AdmissionKeeper &admission, const ZelkFrameHeader &header,
                  const uint8_t *data, size_t size, std::vector<uint8_t> &scratch)
{
    // Read once before posting, because posted() must be told what this message really carried.
    const bool opening = admission.mustOpen();
    Message message = frameMessage(header.streamId, opening);
    int32_t status = POST_OK;
    if (!postAdopted(message, header, data, size, status)) {
        // The caller's scratch keeps its capacity between frames, so a steady stream seldom
        // allocates here.
        scratch.resize(sizeof header + size);
        zelk_media_pack(scratch.data(), scratch.size(), &header, sizeof header, data, size);
        message.payload = scratch.data();
        message.payloadSize = uint32_t(scratch.size());
        PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
        post(&message, &result);
        status = result.status;
    }
    // Reached once per frame by either path; an adoption that fell back to copying is not recorded
    // as a refusal.
    admission.posted(opening, status);
    return status;
}

int32_t postFrameAtAddress(PostFunctionPtr post, AdmissionKeeper &admission, ZelkFrameHeader &block,
                           ZelkPayloadRelease release, void *opaque, std::vector<uint8_t> &scratch,
                           bool &handedOver)
{
    handedOver = false;
    if (&zelkserver_post_external != nullptr) {
        const bool opening = admission.mustOpen();
        Message message = frameMessage(block.streamId, opening);
        message.payload = &block;
        message.payloadSize = uint32_t(sizeof block);
        PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
        zelkserver_post_external(&message, &result, release, opaque);
        // POST_NOT_ZERO_COPY skips posted(), so the admission is unchanged and postFrame below
        // makes the same opening decision for the copy.
        if (result.status != POST_NOT_ZERO_COPY) {
            // Any other status leaves block and opaque with the caller, who must then free them.
            handedOver = result.status == POST_OK;
            admission.posted(opening, result.status);
            return result.status;
        }
    }
    // The data behind a header of its own, as any other frame.
    ZelkFrameHeader header = block;
    // Cleared in the copy only, leaving the caller's block intact. The data now follows the
    // header, so a receiver must not be sent to an address the caller may free after this returns.
    header.flags &= ~ZELK_FRAME_DATA_AT_ADDRESS;
    header.dataAddress = 0;
    const auto *data = reinterpret_cast<const uint8_t *>(uintptr_t(block.dataAddress));
    return postFrame(post, admission, header, data, block.dataSize, scratch);
}

// Parameters go out under their own flag and type without an AdmissionKeeper, so they neither open
// the stream nor count towards its 766 posts. The payload is a local vector, gone on return, so
// this relies on post copying it.
int32_t postParameters(PostFunctionPtr post, const ZelkStreamParameters &parameters,
                       const uint8_t *extradata, size_t size)
{
    std::vector<uint8_t> payload(sizeof parameters + size);
    zelk_media_pack(payload.data(), payload.size(), &parameters, sizeof parameters, extradata, size);
    Message message = blankMessage(parameters.streamId, FLAG_MASK1, ZELK_TYPE_MEDIA_PARAMS);
    message.payload = payload.data();
    message.payloadSize = uint32_t(payload.size());
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    post(&message, &result);
    return result.status;
}

int32_t postEvent(PostFunctionPtr post, uint32_t sourceId, const std::string &line)
{
    Message message = blankMessage(sourceId, FLAG_MASK6, ZELK_TYPE_MEDIA_EVENT);
    // The cast only satisfies the payload's pointer type. The size leaves out the terminating
    // null, so a receiver must go by payloadSize.
    message.payload = const_cast<char *>(line.data());
    message.payloadSize = uint32_t(line.size());
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    post(&message, &result);
    return result.status;
}
