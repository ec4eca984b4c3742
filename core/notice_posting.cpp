// notice_posting.cpp - the core's own notices on the bus.
//
// The core posts like a plugin, with CORE_ID as the source: XML documents
// printed on one line, and lines of 8-bit text.
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "core/bus.h"

namespace {

// A zero-filled notice from the core carrying text (without a NUL).
Message noticeMessage(uint32_t flags, uint32_t type, const std::string &text)
{
    Message message = blankMessage(CORE_ID, flags, type);
    message.payloadSize = uint32_t(text.size());
    message.payload = const_cast<char *>(text.data());
    return message;
}

PostResult noticeResult()
{
    return PostResult{sizeof(PostResult), POST_RESULT_VERSION, 0};
}

// One byte per character; texts beyond Latin-1 fall back to UTF-8.
std::string eightBitText(const wxString &text)
{
    const wxScopedCharBuffer latin1 = text.mb_str(wxConvISO8859_1);
    if (latin1.length() != 0 || text.empty())
        return std::string(latin1.data(), latin1.length());
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

} // namespace

void Bus::postDocument(const TiXmlDocument &document, uint32_t flags)
{
    // Stream printing: no indentation and no line breaks anywhere.
    std::string text;
    text << document;
    const Message message = noticeMessage(flags, TYPE_XML_DOCUMENT, text);
    PostResult result = noticeResult();
    postMessage(&message, &result); // a lost notice is not reported
}

int32_t Bus::postText(const wxString &text, uint32_t flags)
{
    const std::string bytes = eightBitText(text);
    const Message message = noticeMessage(flags, TYPE_TEXT, bytes);
    PostResult result = noticeResult();
    return postMessage(&message, &result);
}
