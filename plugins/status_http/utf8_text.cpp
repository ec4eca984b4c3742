// utf8_text.cpp - UTF-8 checks on the C library's converter (iconv).
#include "utf8_text.h"

#include <cerrno>
#include <iconv.h>

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";

// Converts from UTF-8 to UTF-8: the converter stops at each byte that is not
// well-formed; onBad is told its offset and returns whether to go on after it.
template <typename OnBad>
bool walk(const std::string &text, std::string *out, OnBad onBad)
{
    const iconv_t converter = iconv_open("UTF-8", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string input = text;
    char *in = input.data();
    size_t inLeft = input.size();
    bool whole = true;
    while (inLeft > 0) {
        char buffer[512];
        char *next = buffer;
        size_t outLeft = sizeof buffer;
        const size_t done = iconv(converter, &in, &inLeft, &next, &outLeft);
        if (out != nullptr)
            out->append(buffer, size_t(next - buffer));
        if (done != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        whole = false;
        if (!onBad())
            break;
        ++in; // past the bad byte (or the cut-off sequence at the end)
        --inLeft;
    }
    iconv_close(converter);
    return whole;
}

} // namespace

bool isUtf8(const std::string &text)
{
    return walk(text, nullptr, [] { return false; });
}

std::string asUtf8(const std::string &text)
{
    std::string out;
    walk(text, &out, [&] {
        out += REPLACEMENT;
        return true;
    });
    return out;
}
