// address_table.h - a small table from addresses to plain values.
//
// Open addressing with linear probing in one array of entries: a lookup reads
// a few neighbouring entries, and an insert or erase allocates nothing
// unless the table grows (to twice its capacity once it is half full). The
// zero-copy tables look an address up at every allocation, post and
// release; a map with a node per address paid a malloc at one end and a free
// at the other, on two threads. Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

template <typename Value> class AddressTable {
public:
    // The value kept for address, or null when it is not in the table.
    Value *find(const void *address)
    {
        const std::size_t i = indexOf(address);
        return i == NONE ? nullptr : &entries[i].value;
    }

    // Adds address (not null) with its value; false, changing nothing, when
    // it is in the table already. Throws std::bad_alloc when it must grow and
    // cannot (the table is unchanged then).
    bool insert(const void *address, const Value &value)
    {
        if (find(address) != nullptr)
            return false;
        if ((used + 1) * 2 > entries.size())
            grow();
        place(address, value);
        ++used;
        return true;
    }

    // Removes address; false when it was not in the table.
    bool erase(const void *address)
    {
        std::size_t hole = indexOf(address);
        if (hole == NONE)
            return false;
        // Backward shift: each later entry of the run that may sit in the
        // hole moves into it, so that no lookup stops early at a gap.
        for (std::size_t i = next(hole); entries[i].address != nullptr; i = next(i)) {
            const std::size_t wanted = home(entries[i].address);
            if (((i - wanted) & mask()) >= ((i - hole) & mask())) {
                entries[hole] = entries[i];
                hole = i;
            }
        }
        entries[hole] = Entry{};
        --used;
        return true;
    }

    std::size_t size() const { return used; }

private:
    struct Entry {
        const void *address = nullptr;
        Value value{};
    };
    static constexpr std::size_t FIRST_CAPACITY = 64;
    static constexpr std::size_t NONE = ~std::size_t(0);

    std::size_t indexOf(const void *address) const
    {
        if (entries.empty() || address == nullptr)
            return NONE;
        for (std::size_t i = home(address);; i = next(i)) {
            if (entries[i].address == address)
                return i;
            if (entries[i].address == nullptr)
                return NONE;
        }
    }

    std::size_t mask() const { return entries.size() - 1; }
    std::size_t next(std::size_t i) const { return (i + 1) & mask(); }
    // Heap blocks are 16-byte aligned: the bits above those, mixed.
    std::size_t home(const void *address) const
    {
        const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(address) >> 4;
        return std::size_t((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }
    void place(const void *address, const Value &value)
    {
        std::size_t i = home(address);
        while (entries[i].address != nullptr)
            i = next(i);
        entries[i] = Entry{address, value};
    }
    void grow()
    {
        std::vector<Entry> old(entries.empty() ? FIRST_CAPACITY : entries.size() * 2);
        old.swap(entries); // may throw before anything changed
        for (const Entry &entry : old)
            if (entry.address != nullptr)
                place(entry.address, entry.value);
    }

    std::vector<Entry> entries; // a power of two of them, or none
    std::size_t used = 0;
};
