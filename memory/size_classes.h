// size_classes.h - the sizes of the blocks kept for reuse by their threads.
//
// A block that goes back to the thread that allocated it (a medium copy's,
// an adopted buffer) is allocated with the size of its class, not the size
// asked for: four classes per doubling (5, 6, 7, 8 KiB; 10, 12, 14, 16 KiB;
// ...), so a block is at most a quarter larger than asked for, and the
// frames of a stream, whose sizes vary, share a few classes and so each
// other's blocks.
#pragma once

#include <bit>
#include <cstddef>

namespace size_classes {

// The class of a block of at least size bytes (size 8 or more): numbered up
// with the size, four per doubling; a power of two is the last class of its
// doubling.
constexpr int classOf(std::size_t size)
{
    const std::size_t last = size - 1;
    const int doubling = int(std::bit_width(last)) - 1; // 2^doubling <= last
    const int quarter = int(last >> (doubling - 2)) & 3;
    return doubling * 4 + quarter;
}

// The bytes of a block of class sizeClass.
constexpr std::size_t bytesOf(int sizeClass)
{
    const int doubling = sizeClass / 4;
    const int quarter = sizeClass % 4;
    return std::size_t(5 + quarter) << (doubling - 2);
}

// The bytes of the block for size bytes: size rounded up to its class.
constexpr std::size_t roundUp(std::size_t size) { return bytesOf(classOf(size)); }

static_assert(roundUp(4096) == 4096 && roundUp(4097) == 5120 && roundUp(5121) == 6144);
static_assert(roundUp(40960) == 40960 && roundUp(41000) == 49152 && roundUp(65536) == 65536 && roundUp(65537) == 81920);

} // namespace size_classes
