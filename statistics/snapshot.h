// snapshot.h - the plugin rows the statistics publish, made from the table.
#pragma once

#include <memory>

#include "statistics/statistics_board.h"

class PluginTable;

// Copies of each row's description and a share of its counters, in table
// order; made once every plugin is open.
std::unique_ptr<PublishedRows> publishedRowsOf(PluginTable &table);
