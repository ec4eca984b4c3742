// markup_depth.cpp - a linear walk over XML text that follows TinyXML's way of
// reading it closely enough to bound the depth of its recursion.
//
// The walk mirrors TinyXML 2.6 on ASCII text: declarations, comments, CDATA
// sections, unknown "<!...>" nodes, elements with quoted and unquoted
// attributes, text, and end tags. Elements open and close where the parser
// opens and closes them, so the depth counted is the parser's depth. As soon
// as the walk meets something it cannot be sure to read as the parser does,
// it stops following and counts every remaining '<' as a further level: the
// parser can go one level deeper only at a '<'. Where the parser gives up on
// an error the walk may go on; the parser then nests no deeper, so this only
// ever raises the bound.
#include "supervision/markup_depth.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

class DepthWalk {
public:
    explicit DepthWalk(const char *text) : p(text), end(text), from(text)
    {
        // The walk follows exactly only up to the first byte that is not
        // plain ASCII: TinyXML reads bytes from 0x7F up as letters and, in
        // UTF-8 documents, as the lead of a character several bytes long.
        while (*end != '\0' && static_cast<unsigned char>(*end) < 0x7F)
            ++end;
        stop = end;
        while (*stop != '\0')
            ++stop;
    }

    std::size_t bound()
    {
        document();
        return deepest;
    }

private:
    // From the start of the construct being read, every '<' may open one
    // more level: the parser has got no further than that start.
    void giveUp()
    {
        if (given)
            return;
        given = true;
        const std::size_t opens = std::size_t(std::count(from, stop, '<'));
        deepest = std::max(deepest, open.size() + opens);
    }

    bool atEnd() const { return p >= end; }
    bool startsWith(const char *prefix) const
    {
        const std::size_t length = std::strlen(prefix);
        return std::size_t(end - p) >= length && std::memcmp(p, prefix, length) == 0;
    }
    bool startsWithCaseless(const char *prefix) const
    {
        const std::size_t length = std::strlen(prefix);
        if (std::size_t(end - p) < length)
            return false;
        for (std::size_t i = 0; i < length; ++i)
            if (lower(p[i]) != lower(prefix[i]))
                return false;
        return true;
    }
    static char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
    static bool white(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool nameStart(char c) { return alpha(c) || c == '_'; }
    static bool nameChar(char c)
    {
        return alpha(c) || digit(c) || c == '_' || c == '-' || c == '.' || c == ':';
    }

    void skipWhite()
    {
        while (!atEnd() && white(*p))
            ++p;
    }
    // Moves past the first occurrence of marker; false (at the end) if none.
    bool skipPast(const char *marker)
    {
        const std::string_view rest(p, std::size_t(end - p));
        const std::size_t at = rest.find(marker);
        if (at == std::string_view::npos) {
            p = end;
            return false;
        }
        p += at + std::strlen(marker);
        return true;
    }

    // Whether [from, to) holds a numeric character reference. The parser
    // reads one as running to the next ';' in the whole text, back to the
    // 'x' or '#' nearest before it: it may jump over any markup in between.
    static bool holdsNumericReference(const char *begin, const char *to)
    {
        return std::string_view(begin, std::size_t(to - begin)).find("&#") != std::string_view::npos;
    }

    // Moves past the opening of a node and on past the first marker after
    // it; gives up when there is none, or when the parser reads the span as
    // text with references (asText) and it holds a numeric one.
    bool skipPastAfter(std::size_t opening, const char *marker, bool asText)
    {
        p += opening;
        const char *spanBegin = p;
        if (skipPast(marker) && !(asText && holdsNumericReference(spanBegin, p))) {
            return true;
        }
        giveUp();
        return false;
    }

    // The parser's loops at the top level and inside elements, one level of
    // nesting per entry in open (not one call per level: the walk itself
    // must not recurse).
    void document()
    {
        for (;;) {
            skipWhite();
            from = p;
            if (atEnd()) {
                giveUp();
                return;
            }
            if (open.empty() && *p != '<')
                return; // text at the top level ends the parse
            if (*p != '<') {
                if (!skipTo('<') || holdsNumericReference(from, p)) {
                    giveUp();
                    return;
                }
            } else if (!open.empty() && startsWith("</")) {
                if (!endTag(open.back()))
                    return;
                open.pop_back();
            } else if (!node()) {
                return;
            }
        }
    }

    // One node at a '<' that does not start an end tag; false when the walk
    // cannot go on following the parser.
    bool node()
    {
        // Which kind of node this is can depend on up to nine bytes.
        if (end != stop && end - p < 9) {
            giveUp();
            return false;
        }
        if (startsWithCaseless("<?xml"))
            return declaration();
        if (startsWith("<!--"))
            return skipPastAfter(4, "-->", true);
        if (startsWith("<![CDATA["))
            return skipPastAfter(9, "]]>", false);
        if (end - p >= 2 && nameStart(p[1]))
            return element();
        // Anything else ("<!DOCTYPE", "<?other", "< x", "</x" at the top) is
        // an unknown node, read up to the next '>'.
        return skipPastAfter(1, ">", false);
    }

    bool declaration()
    {
        p += 5;
        while (!atEnd()) {
            if (*p == '>') {
                ++p;
                return true;
            }
            skipWhite();
            if (atEnd())
                break;
            if (startsWithCaseless("version") || startsWithCaseless("encoding") ||
                startsWithCaseless("standalone")) {
                if (!attribute())
                    return false;
            } else {
                while (!atEnd() && *p != '>' && !white(*p))
                    ++p;
            }
        }
        giveUp();
        return false;
    }

    bool attribute()
    {
        if (atEnd() || !nameStart(*p)) {
            giveUp();
            return false;
        }
        while (!atEnd() && nameChar(*p))
            ++p;
        skipWhite();
        if (atEnd() || *p != '=') {
            giveUp();
            return false;
        }
        ++p;
        skipWhite();
        if (atEnd()) {
            giveUp();
            return false;
        }
        if (*p == '\'' || *p == '"') {
            const char quote[2] = {*p, '\0'};
            return skipPastAfter(1, quote, true);
        }
        while (!atEnd() && !white(*p) && *p != '/' && *p != '>') {
            if (*p == '\'' || *p == '"') {
                giveUp();
                return false;
            }
            ++p;
        }
        return true;
    }

    // The start tag of an element: a level while it is read; one more entry
    // in open when it has content, none when it closes itself.
    bool element()
    {
        ++p; // '<'
        const char *nameBegin = p;
        while (!atEnd() && nameChar(*p))
            ++p;
        const std::string_view name(nameBegin, std::size_t(p - nameBegin));
        deepest = std::max(deepest, open.size() + 1);
        for (;;) {
            skipWhite();
            if (atEnd()) {
                giveUp();
                return false;
            }
            if (*p == '/') {
                if (end - p < 2 || p[1] != '>') {
                    giveUp();
                    return false;
                }
                p += 2;
                return true;
            }
            if (*p == '>') {
                ++p;
                open.push_back(name);
                return true;
            }
            if (!attribute())
                return false;
        }
    }

    bool skipTo(char c)
    {
        const char *at = static_cast<const char *>(std::memchr(p, c, std::size_t(end - p)));
        p = at != nullptr ? at : end;
        return at != nullptr;
    }

    // "</name" then optional white space and '>'.
    bool endTag(std::string_view name)
    {
        p += 2;
        if (std::size_t(end - p) < name.size() || std::string_view(p, name.size()) != name) {
            giveUp();
            return false;
        }
        p += name.size();
        skipWhite();
        if (atEnd() || *p != '>') {
            giveUp();
            return false;
        }
        ++p;
        return true;
    }

    const char *p;
    const char *end;  // first byte the walk does not follow exactly
    const char *stop; // the text's NUL
    const char *from; // start of the construct being read
    std::vector<std::string_view> open; // elements whose content is being read
    std::size_t deepest = 0;
    bool given = false;
};

} // namespace

std::size_t elementDepthBound(const char *text)
{
    return DepthWalk(text).bound();
}
