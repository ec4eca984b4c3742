// plugin_table.cpp - the ordered table of loaded plugins.
#include "pluginhost/plugin_table.h"

#include <algorithm>

void PluginTable::place(std::unique_ptr<PluginEntry> row, bool atFront)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (atFront)
        rows.insert(rows.begin(), std::move(row));
    else
        rows.push_back(std::move(row));
}

void PluginTable::sortIntoCloseOrder()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Strict ordering on the unsigned key; rows with equal keys may end up in
    // any order.
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        return a->info.masks[5] > b->info.masks[5];
    });
}

void PluginTable::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    rows.clear();
}
