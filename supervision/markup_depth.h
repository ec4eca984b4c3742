// markup_depth.h - how deep the XML parser would nest on a text, found without
// parsing it, so that no settings file can make the parser overflow a stack.
#pragma once

#include <cstddef>

// An upper bound on the element nesting that TinyXML reaches (and recurses
// to, once per level, while parsing and again while deleting the tree) when
// it parses text up to its first NUL byte. Linear in the length, no
// recursion. For plain ASCII markup the bound is the parser's own depth; from
// the first byte it cannot follow exactly (a byte of 0x7F or above, which
// the parser may read as part of a longer character, or markup it would
// reject) every later '<' counts as one more level.
std::size_t elementDepthBound(const char *text);
