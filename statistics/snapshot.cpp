// snapshot.cpp - the statistics blocks: counted under the bus's locks for the
// statistics report and the scheduler's sample, filled for plugins from the
// sample and the live counters without any lock of the bus.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/core.h"
#include "diagnostics/watchdog.h"
#include "supervision/scheduler.h"

namespace {

// Copies text into a block's field, cut to fit, always NUL-ended.
template <std::size_t N> void copyText(char (&field)[N], const std::string &text)
{
    // N - 1 keeps room for the NUL: a 20-byte text in a 16-byte field keeps its first 15 bytes.
    // The cut counts bytes, so it can split a multi-byte character.
    const std::size_t bytes = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), bytes);
    field[bytes] = '\0';
}

// What row index of rows keeps (the last index: every holder without a row).
HolderRegistry::Kept keptBy(const LockedCounts &now, const PublishedRows *rows, std::size_t index)
{
    // Before the rows are published count is 0, so index 0 already means the rest.
    const std::size_t count = rows != nullptr ? rows->size() : 0;
    if (index < count) {
        auto found = now.kept.find((*rows)[index].id);
        // A holder absent from the map keeps nothing now, which is no error: its row gets a
        // default Kept.
        return found != now.kept.end() ? found->second : HolderRegistry::Kept{};
    }
    HolderRegistry::Kept rest;
    for (const auto &[holder, kept] : now.kept) {
        // Holders with a row are skipped because their own index reports them; counting them here
        // too would make the rows add up to more than the bus total.
        if (rows != nullptr && rows->countersOf(holder) != nullptr)
            continue;
        rest.payloads += kept.payloads;
        rest.bytes += kept.bytes;
    }
    return rest;
}

} // namespace

LockedCounts Core::CountStatistics(bool readHost)
{
    LockedCounts now;
    BusCounts &bus = now.bus;
    // This assignment replaces the whole block, so it has to come before the single counters
    // below. sampleDepth also works from the totals it has just stored.
    bus = statistics.postTotals();
    bus[BusCounter::queueDepth] = statistics.sampleDepth(bus);
    bus[BusCounter::peakQueueDepth] = statistics.peakDepthSampled();
    bus[BusCounter::delivered] = statistics.deliveredCount();
    bus[BusCounter::drained] = statistics.drainedCount();
    now.kept = holders.keptByHolder();
    for (const auto &[holder, kept] : now.kept) {
        // The bus totals are summed from the same map that keptBy later splits into rows, so
        // totals and rows of one LockedCounts agree.
        bus[BusCounter::payloadsHeld] += kept.payloads;
        bus[BusCounter::payloadBytesHeld] += kept.bytes;
    }
    bus[BusCounter::streamAdmissionsOpen] = admissions.openCount();
    bus[BusCounter::requestsOpen] = replyWaiters.openRequests();
    // A negative count is raised to 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    bus[BusCounter::repliesWaiting] = uint64_t(std::max(0, replyWaiters.repliesWaiting()));
    bus[BusCounter::throttlingEnabled] = board.throttlingIsEnabled() ? 1 : 0;
    bus[BusCounter::throttlingActive] = isThrottling() ? 1 : 0;
    bus[BusCounter::uptimeSeconds] = board.uptimeSeconds();
    if (readHost) {
        uint64_t allocated = 0;
        // An empty probe function counts as unknown and is not called. The counter is then 0, and
        // only allocatedKnown tells that from a real 0.
        now.allocatedKnown = probe.allocatedBytes && probe.allocatedBytes(allocated);
        bus[BusCounter::allocatedBytes] = now.allocatedKnown ? allocated : 0;
        uint64_t ram = 0;
        const bool ramKnown = probe.totalRam && probe.totalRam(ram);
        bus[BusCounter::memoryThresholdBytes] = memoryThresholdFor(ramKnown, ram);
    }
    return now;
}

void Core::SampleStatistics()
{
    // The host is not read here: the memory watch notes what it reads.
    const LockedCounts now = CountStatistics(false);
    const PublishedRows *rows = board.rows();
    const std::size_t count = rows != nullptr ? rows->size() : 0;
    // The loop runs one step past the rows: with 3 rows, indexes 0 to 2 are plugins and 3 is the
    // unattributed remainder. Rows whose holder keeps nothing any more are written too, which
    // clears their old values.
    for (std::size_t index = 0; index <= count; ++index) {
        PluginStatistics &counters = index < count ? *(*rows)[index].counters : board.unattributed();
        const HolderRegistry::Kept kept = keptBy(now, rows, index);
        // Relaxed stores keep each counter whole but do not tie the two together: a reader may see
        // the new payload count beside the old byte count.
        counters[PluginCounter::keptPayloads].store(kept.payloads, std::memory_order_relaxed);
        counters[PluginCounter::keptBytes].store(kept.bytes, std::memory_order_relaxed);
    }
    // FillStatistics and the last row of FillPluginStatistics read these values back when they are
    // given no exact counts.
    board.storeSample(now.bus);
}

void Core::FillStatistics(ZelkStatistics &block, const LockedCounts *exact)
{
    // Starting from a fresh block gives the call fields below their defaults when no plugin call
    // is active.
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
        // The live values must follow the loop, which writes every bus counter and would put the
        // sampled ones back.
        counts[BusCounter::uptimeSeconds] = board.uptimeSeconds();
        counts[BusCounter::throttlingEnabled] = board.throttlingIsEnabled() ? 1 : 0;
        counts[BusCounter::throttlingActive] = isThrottling() ? 1 : 0;
        const StatisticsBoard::Memory memory = board.memory();
        block.allocatedKnown = memory.allocatedKnown ? 1 : 0;
        // The sample is taken without reading the host, so the memory figures come from what the
        // memory watch noted on the board.
        counts[BusCounter::allocatedBytes] = memory.allocated;
        counts[BusCounter::memoryThresholdBytes] = memory.threshold;
    }
// Expands to one assignment per listed bus counter, so each name in the list must exist both in
// the block and in BusCounter.
#define ZELK_FILL_BUS(field, ...) block.field = counts[BusCounter::field];
    ZELK_BUS_COUNTERS(ZELK_FILL_BUS)
#undef ZELK_FILL_BUS

    const PublishedRows *rows = board.rows();
    block.pluginCount = rows != nullptr ? uint32_t(rows->size()) : 0;
    const CurrentCall::Seen seen = currentCall.look();
    // The row is checked against the published rows before it is used as an index; a call that
    // fits no row is reported as no active call.
    if (seen.active && rows != nullptr && seen.row < rows->size()) {
        block.callActive = 1;
        block.callRow = uint32_t(seen.row);
        block.callPluginId = (*rows)[seen.row].id;
        block.callEntry = uint32_t(seen.entry);
        block.callMs = uint64_t(board.insideMs(seen.call, StatisticsBoard::monotonicMs()));
    }
    block.hangWarningMs = uint64_t(FIRST_HANG_WARNING_S) * 1000;
    block.sampleNumber = board.sampleNumber();
}

bool Core::FillPluginStatistics(uint32_t index, ZelkPluginStatistics &block, const LockedCounts *exact)
{
    const PublishedRows *rows = board.rows();
    const std::size_t count = rows != nullptr ? rows->size() : 0;
    // An index equal to count is valid and means the unattributed row: with 3 rows, 3 is filled
    // and 4 returns false with the block untouched. A caller can therefore count upwards until
    // false.
    if (index > count)
        return false;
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
    // Refused posts with a source are counted apart, and are added here so that postedSourced
    // covers them as well.
    values[PluginCounter::postedSourced] += counters->refusedSourced.load(std::memory_order_relaxed);
    if (exact != nullptr) {
        // Exact counts replace the kept values of the last sample, so that the row matches the bus
        // block filled from the same LockedCounts.
        const HolderRegistry::Kept kept = keptBy(*exact, rows, index);
        values[PluginCounter::keptPayloads] = kept.payloads;
        values[PluginCounter::keptBytes] = kept.bytes;
    }
    if (index == count) {
        // Releases, completions and requests are never a plugin's.
        for (int kind : {MESSAGE_RELEASE, MESSAGE_COMPLETION, MESSAGE_REQUEST}) {
            const BusCounter place = postedPlace<BusCounter>(kind);
            // The unattributed row takes these three kinds from the bus totals, replacing whatever
            // addInto gave for them.
            values[postedPlace<PluginCounter>(kind)] = exact != nullptr ? exact->bus[place] : board.sampled(place);
        }
    }
#define ZELK_FILL_ROW(field, ...) block.field = values[PluginCounter::field];
    ZELK_PLUGIN_COUNTERS(ZELK_FILL_ROW)
#undef ZELK_FILL_ROW
    return true;
}

std::unique_ptr<PublishedRows> publishedRowsOf(PluginTable &table)
{
    std::vector<PublishedRow> rows;
    rows.reserve(table.size());
    for (std::size_t index = 0; index < table.size(); ++index) {
        const PluginEntry &entry = table[index];
        PublishedRow row;
        // The row shares the entry's counter object, so later counts show through it, while the
        // other fields stay as they were when copied here.
        row.counters = entry.statistics;
        row.id = entry.info.id;
        // This looks only at the library and its exported open entry; the result of the open call
        // travels separately in openCode.
        row.opened = entry.hasLibrary() && entry.exports(ENTRY_OPEN);
        row.openCode = entry.OpenCode;
        row.loadTime = entry.LoadTime;
        row.openTime = entry.OpenTime;
        row.fileName = std::string(entry.fileName.fn_str());
        row.description = entry.description;
        rows.push_back(std::move(row));
    }
    return std::make_unique<PublishedRows>(std::move(rows));
}
