// statistics_copy.h - hands a filled statistics block to a caller that may
// know a shorter (older) one: the first min(its size, ours) bytes, with the
// size word saying how many.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// The size word a caller must at least set: room for size and version.
inline constexpr uint32_t STATISTICS_SIZE_WORDS = 8;

template <class Block> void copyStatisticsBlock(Block full, Block *out)
{
    const uint32_t bytes = std::min<uint32_t>(out->size, uint32_t(sizeof(Block)));
    full.size = bytes;
    std::memcpy(out, &full, bytes);
}
