// media_post.cpp - the posts of frames, parameters and events.
#include "media_post.h"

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
    scratch.resize(sizeof header + size);
    zelk_media_pack(scratch.data(), scratch.size(), &header, sizeof header, data, size);
    Message message = blankMessage(header.streamId, FLAG_MASK0, ZELK_TYPE_MEDIA_FRAME);
    message.payload = scratch.data();
    message.payloadSize = uint32_t(scratch.size());
    const bool opening = admission.mustOpen();
    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = opening ? 1 : 0;
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    post(&message, &result);
    admission.posted(opening, result.status);
    return result.status;
}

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
    message.payload = const_cast<char *>(line.data());
    message.payloadSize = uint32_t(line.size());
    PostResult result = {sizeof(PostResult), POST_RESULT_VERSION, 0};
    post(&message, &result);
    return result.status;
}
