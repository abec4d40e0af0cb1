// What the history may hold: the series its database keeps and what it costs in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Series the database holds by default: a large home's 60 objects of 60 properties
// each fit with room to spare, and the rows it may ever hold stay some hundreds of MB.
constexpr size_t HISTORY_SERIES_DEFAULT = 4096;
constexpr size_t HISTORY_SERIES_MAX = 1000000;
// The database's page cache, at most: an hour of a home's changes written at once
// (a flush after an outage) stays in it.
constexpr int64_t HISTORY_CACHE_BYTES = int64_t{8} << 20;
// What one series held in memory costs at most: its record, its texts and the two
// entries that find it.
constexpr size_t HISTORY_SERIES_ENTRY_BYTES = 1024;
