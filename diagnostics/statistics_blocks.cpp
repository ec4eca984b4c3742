// statistics_blocks.cpp - the statistics blocks: counted from what the bus's
// locks give for the statistics report and the scheduler's sample, filled for
// plugins from the sample and the live counters without any lock of the bus.
#include <algorithm>
#include <optional>
#include <cstring>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/server_log_lines.h"
#include "statistics/counter_places.h"
#include "statistics/current_call.h"
#include "statistics/plugin_counts.h"
#include "statistics/statistics_board.h"
#include "health/plugin_health_board.h"

#include <zelkserver/plugin_log.h>

namespace {

// Copies text into a block's field, cut to fit, always NUL-ended.
template <std::size_t N> void copyText(char (&field)[N], const std::string &text)
{
    // N counts the NUL, so at most N - 1 bytes are copied: in a field of 8, a text of 10 bytes
    // keeps its first 7 and the NUL goes to index 7. An empty text leaves just the NUL.
    const std::size_t bytes = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), bytes);
    field[bytes] = '\0';
}

// What row index of rows keeps (the last index: every holder without a row).
KeptPayloads keptBy(const LockedCounts &now, const PublishedRows *rows, std::size_t index)
{
    // With no rows published the count is 0, so index 0 is already the last index and takes every
    // holder.
    const std::size_t count = rows != nullptr ? rows->size() : 0;
    if (index < count) {
        auto found = now.kept.find((*rows)[index].id);
        // A plugin that holds nothing has no entry in kept, which reads as zero payloads and zero
        // bytes.
        return found != now.kept.end() ? found->second : KeptPayloads{};
    }
    KeptPayloads rest;
    for (const auto &[holder, kept] : now.kept) {
        // Holders that have a row are reported under it; adding them here too would count their
        // payloads twice across the rows.
        if (rows != nullptr && rows->countersOf(holder) != nullptr)
            continue;
        rest.payloads += kept.payloads;
        rest.bytes += kept.bytes;
    }
    return rest;
}

} // namespace

// Turns one reading into a full set of counts, which sampleStatistics publishes and the fill
// methods take as exact.
LockedCounts Diagnostics::countStatistics(const StatisticsReading &reading)
{
    LockedCounts now;
    BusCounts &bus = now.bus;
    // Replaces the whole set, so it comes before every single place set below; the depth is then
    // worked out from these same totals.
    bus = statistics.totals();
    bus[BusCounter::queueDepth] = statistics.sampleDepth(bus);
    // Read after the depth was sampled, so that a new peak reached by this very sample is in it.
    bus[BusCounter::peakQueueDepth] = statistics.peakDepthSampled();
    now.kept = reading.keptByHolder;
    for (const auto &[holder, kept] : now.kept) {
        bus[BusCounter::payloadsHeld] += kept.payloads;
        bus[BusCounter::payloadBytesHeld] += kept.bytes;
    }
    bus[BusCounter::streamAdmissionsOpen] = reading.admissionsOpen;
    bus[BusCounter::requestsOpen] = reading.requestsOpen;
    // A negative count is raised to 0 first: cast as it is, -1 would show as 18446744073709551615.
    bus[BusCounter::repliesWaiting] = uint64_t(std::max(0, reading.repliesWaiting));
    bus[BusCounter::throttlingEnabled] = board.throttlingIsEnabled() ? 1 : 0;
    bus[BusCounter::throttlingActive] = reading.throttling ? 1 : 0;
    bus[BusCounter::uptimeSeconds] = board.uptimeSeconds();
    now.allocatedKnown = reading.allocatedKnown;
    // An unknown size is given as 0; allocatedKnown tells it from a real 0.
    bus[BusCounter::allocatedBytes] = reading.allocatedKnown ? reading.allocated : 0;
    bus[BusCounter::memoryThresholdBytes] = reading.memoryThreshold;
    return now;
}

void Diagnostics::sampleStatistics(const LockedCounts &now)
{
    const PublishedRows *rows = board.rows();
    const std::size_t count = rows != nullptr ? rows->size() : 0;
    // Runs one past the rows: with 3 plugins, indexes 0 to 2 are theirs and 3 is the unattributed
    // counters.
    for (std::size_t index = 0; index <= count; ++index) {
        PluginStatistics &counters = index < count ? *(*rows)[index].counters : board.unattributed();
        const KeptPayloads kept = keptBy(now, rows, index);
        // Stored, not added: these are amounts held at the moment, so each sample replaces the one
        // before and they can fall.
        counters[PluginCounter::keptPayloads].store(kept.payloads, std::memory_order_relaxed);
        counters[PluginCounter::keptBytes].store(kept.bytes, std::memory_order_relaxed);
    }
    board.storeSample(now.bus);
}

// With exact, the block shows counts just taken; with null, it is put together from the latest
// sample and live state.
void Diagnostics::fillStatistics(ZelkStatistics &block, const LockedCounts *exact)
{
    // Starts from a fresh block, so the call fields keep their initial values when no call is in
    // progress.
    block = zelk_statistics_block();
    BusCounts counts;
    if (exact != nullptr) {
        counts = exact->bus;
        block.allocatedKnown = exact->allocatedKnown ? 1 : 0;
    } else {
        // The bus's counts as of the latest sample, so that they agree with
        // one another (never more delivered than queued); the state and the
        // time live.
        for (std::size_t k = 0; k < BUS_COUNTERS; ++k)
            counts.value[k] = board.sampled(BusCounter(k));
        // These replace values the loop above copied from the sample, so they have to follow it.
        counts[BusCounter::uptimeSeconds] = board.uptimeSeconds();
        counts[BusCounter::throttlingEnabled] = board.throttlingIsEnabled() ? 1 : 0;
        counts[BusCounter::throttlingActive] = throttling.load(std::memory_order_relaxed) ? 1 : 0;
        const StatisticsBoard::Memory memory = board.memory();
        block.allocatedKnown = memory.allocatedKnown ? 1 : 0;
        counts[BusCounter::allocatedBytes] = memory.allocated;
        counts[BusCounter::memoryThresholdBytes] = memory.threshold;
    }
    server_log_lines::fillInto(counts); // live, in either case
// One assignment for each counter in the list, so block and enum must both have a member of that
// name; a counter missing from either fails to compile.
#define ZELK_FILL_BUS(field, ...) block.field = counts[BusCounter::field];
    ZELK_BUS_COUNTERS(ZELK_FILL_BUS)
#undef ZELK_FILL_BUS

    const PublishedRows *rows = board.rows();
    block.pluginCount = rows != nullptr ? uint32_t(rows->size()) : 0;
    // Looked at once, so that row, entry and time below all belong to the same call even if the
    // delivery thread moves on meanwhile.
    const CurrentCall::Seen seen = currentCall.look();
    // The row index comes from the delivery thread, not from the published rows, so it is checked
    // against them before use; a call outside them is reported as none.
    if (seen.active && rows != nullptr && seen.row < rows->size()) {
        block.callActive = 1;
        block.callRow = uint32_t(seen.row);
        block.callPluginId = (*rows)[seen.row].id;
        block.callEntry = uint32_t(seen.entry);
        block.callMs = uint64_t(board.insideMs(seen.call));
    }
    block.hangWarningMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(settings.hangThreshold).count());
    block.sampleNumber = board.sampleNumber();
}

// False, with the block untouched, once index is past the last quarantined plugin or when no rows
// are published.
bool Diagnostics::fillQuarantinedPlugin(uint32_t index, ZelkQuarantinedPlugin &block)
{
    const PublishedRows *rows = board.rows();
    if (rows == nullptr || index >= rows->quarantined.size())
        return false;
    block = rows->quarantined[index];
    return true;
}

bool Diagnostics::fillPluginStatistics(uint32_t index, ZelkPluginStatistics &block, const LockedCounts *exact)
{
    const PublishedRows *rows = board.rows();
    const std::size_t count = rows != nullptr ? rows->size() : 0;
    // index == count is valid and means the row for what belongs to no plugin: with 3 plugins, 0
    // to 3 are filled and 4 gives false. With no rows published, only 0 is filled.
    if (index > count)
        return false;
    // The unattributed row sets none of the plugin fields below, so a reused block must not carry
    // over an earlier plugin's name or ID.
    block = zelk_plugin_statistics_block();
    block.index = index;
    const PluginStatistics *counters = &board.unattributed();
    if (index < count) {
        const PublishedRow &row = (*rows)[index];
        counters = row.counters.get();
        block.attributed = 1;
        block.id = row.id;
        block.opened = row.opened ? 1 : 0;
        block.openCode = row.openCode;
        block.loadTimeMs = row.loadTime;
        block.openTimeMs = row.openTime;
        block.described = row.description.present ? 1 : 0;
        copyText(block.fileName, row.fileName);
        copyText(block.name, row.description.name);
        copyText(block.versionText, row.description.version);
        copyText(block.summary, row.description.summary);
        copyText(block.licence, row.description.licence);
        copyText(block.url, row.description.url);
    }
    CounterValues<PluginCounter, PLUGIN_COUNTERS> values;
    counters->addInto(values);
    // Refused sourced posts are counted apart and join the posted ones here: 10 counted and 2
    // refused show as 12.
    values[PluginCounter::postedSourced] += counters->refusedSourced.load(std::memory_order_relaxed);
    if (exact != nullptr) {
        // Replaces the kept amounts that the last sampleStatistics stored in the counters, so that
        // they agree with the bus counts in exact.
        const KeptPayloads kept = keptBy(*exact, rows, index);
        values[PluginCounter::keptPayloads] = kept.payloads;
        values[PluginCounter::keptBytes] = kept.bytes;
    }
    // Uses block.id, so it must come after the row's fields are filled; the last row shows the
    // server's own lines.
    const LogLineCounts lines = index < count ? health.logLines(block.id) : health.serverLogLines();
    values[PluginCounter::logErrors] = lines[ZELK_LOG_ERROR];
    values[PluginCounter::logWarnings] = lines[ZELK_LOG_WARNING];
    values[PluginCounter::logInfos] = lines[ZELK_LOG_INFO];
    values[PluginCounter::logDebugs] = lines[ZELK_LOG_DEBUG];
    if (index < count) {
        const std::optional<HealthStatement> statement = health.latest(block.id);
        // A plugin that has made no health statement shows 0.
        values[PluginCounter::health] = statement ? uint64_t(statement->state) : 0;
    }
    if (index == count) {
        // Releases, completions and requests are never a plugin's.
        for (int kind : {MESSAGE_RELEASE, MESSAGE_COMPLETION, MESSAGE_REQUEST}) {
            const BusCounter place = postedPlace<BusCounter>(kind);
            // The bus's total is therefore this row's whole count, taken from the same source,
            // exact or sample, as the bus block uses.
            values[postedPlace<PluginCounter>(kind)] = exact != nullptr ? exact->bus[place] : board.sampled(place);
        }
    }
// Copies the finished values out, so every change to them has to be made above.
#define ZELK_FILL_ROW(field, ...) block.field = values[PluginCounter::field];
    ZELK_PLUGIN_COUNTERS(ZELK_FILL_ROW)
#undef ZELK_FILL_ROW
    return true;
}
