/* plugin_statistics.h - the server's numbers, open to plugins.
 *
 * The server executable exports two C functions that copy its statistics into
 * blocks the caller owns: the bus as a whole, and one row per plugin. They are
 * the same numbers the server logs when it gets SIGUSR1, taken at the moment
 * of the call. The inspection tool exports the same symbols (they report an
 * empty server there), so a plugin using them also loads there.
 *
 *   function   zelkserver_statistics(out)
 *              fills a ZelkStatistics; 0 when filled, -1 when out is null,
 *              its size word is smaller than 8, or no server runs
 *   function   zelkserver_plugin_statistics(index, out)
 *              fills the ZelkPluginStatistics of one row: index 0 to
 *              pluginCount - 1 are the loaded plugins in table order (the
 *              order of the modules report), index pluginCount is the
 *              "unattributed" row (see below); 0 when filled, -1 when out is
 *              null or too small, or the index is past the last row
 *
 * Versioning: the caller sets the size word to sizeof the block it was built
 * with (zelk_statistics_block() and zelk_plugin_statistics_block() do that). The
 * server fills the first min(caller's size, its own size) bytes, writes that
 * number back into the size word and its block version into the version
 * word, and touches nothing past it. A field is valid when it ends within the
 * size word the call wrote back: a plugin built against an older header keeps
 * working on a newer server, and a newer plugin finds which fields an older
 * server knew.
 *
 * Threads: callable from any thread at any time from the start of Load to the
 * end of Unload, also from inside an entry point. The call takes no lock that
 * posting or delivery takes: it never holds up the bus, and the bus never
 * holds it up. The plugin rows exist from the end of the loading of all
 * plugins to the start of their Unload; before and after, pluginCount is 0
 * (the unattributed row is always there). Posts a plugin makes inside its
 * Load count in the unattributed row; openCode and openTimeMs are filled
 * once every Open has returned. Numbers are read one by one while
 * the bus runs, so two numbers of one call may be a few messages apart.
 * Most of the bus's numbers can only be counted under a lock of the bus, so
 * the bus block's counters come from the server's sample, taken once every
 * plugin is open and then every 100 ms on its supervision thread: they agree
 * with one another (never more delivered than queued) and are at most about
 * 100 ms old. Uptime, the throttling state and the current call are read
 * live; allocated memory is the memory watch's latest reading (once a second
 * while throttling is enabled; allocatedKnown 0 while it is not). In the
 * rows, the kept payloads are sampled and every other counter is live.
 *
 * The counters: each ZELK_..._COUNTERS list below is the one definition of
 * a block's counter fields. One line per counter:
 *
 *   X(field, name, labelName, labelValue, kind, unit, help)
 *
 *   field       the uint64_t field of the block
 *   name        the metric's name in lower case with underscores, without
 *               the server's prefix and without its unit; several lines with
 *               one name are one family told apart by the label
 *   labelName   the label that tells the family's lines apart, or ""
 *   labelValue  this line's value of it, or ""
 *   kind        ZELK_COUNTER (only ever grows while the server runs) or
 *               ZELK_GAUGE (a value now)
 *   unit        "" (a count), "bytes", "seconds" or "milliseconds"
 *   help        one line for a reader of the metric
 *
 * zelk_bus_counters() and zelk_plugin_counters() give the lists as arrays of
 * ZelkCounterInfo with each field's offset, for a program that walks them
 * (an exporter, a bridge). A new counter is a new line at the end of a list.
 *
 *   Example:
 *     ZelkStatistics now = zelk_statistics_block();
 *     if (zelkserver_statistics(&now) == 0)
 *         zelkserver_log(MY_ID, ZELK_LOG_INFO, "delivered %llu",
 *                        (unsigned long long)now.delivered);
 *
 * Compiles as C99 and as C++.
 */
#ifndef ZELK_PLUGIN_STATISTICS_H
#define ZELK_PLUGIN_STATISTICS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_STATISTICS_VERSION 1u
#define ZELK_PLUGIN_STATISTICS_VERSION 1u

#define ZELK_COUNTER 0
#define ZELK_GAUGE 1

/* Posts by kind, then refusals by status: in the bus block and in each row.
 * prefix goes in front of the names; the last status counts any other. A
 * refusal's label names its status: no_request POST_NO_REQUEST (1),
 * not_admitted POST_NOT_ADMITTED (3), admission_limit POST_ADMISSION_LIMIT
 * (4), throttled POST_THROTTLED (5), no_memory POST_NO_MEMORY (-1). */
#define ZELK_POST_COUNTERS(X, prefix, postedHelp, refusedHelp)                                     \
    X(postedReleases, prefix "posted_messages", "kind", "release", ZELK_COUNTER, "", postedHelp)  \
    X(postedSourced, prefix "posted_messages", "kind", "sourced", ZELK_COUNTER, "", postedHelp)   \
    X(postedCompletions, prefix "posted_messages", "kind", "completion", ZELK_COUNTER, "",         \
      postedHelp)                                                                                  \
    X(postedRequests, prefix "posted_messages", "kind", "request", ZELK_COUNTER, "", postedHelp)  \
    X(refusedNoRequest, prefix "refused_posts", "status", "no_request", ZELK_COUNTER, "", refusedHelp)     \
    X(refusedNotAdmitted, prefix "refused_posts", "status", "not_admitted", ZELK_COUNTER, "", refusedHelp)   \
    X(refusedAdmissionLimit, prefix "refused_posts", "status", "admission_limit", ZELK_COUNTER, "", refusedHelp) \
    X(refusedThrottled, prefix "refused_posts", "status", "throttled", ZELK_COUNTER, "", refusedHelp)     \
    X(refusedNoMemory, prefix "refused_posts", "status", "no_memory", ZELK_COUNTER, "", refusedHelp)     \
    X(refusedOther, prefix "refused_posts", "status", "other", ZELK_COUNTER, "", refusedHelp)

#define ZELK_SERVER_LOG_LINES_HELP "Lines the server itself logged (plugins' standard error too), by level"

/* The bus, summed over all posting threads. "posted" counts every post of
 * its kind, refused ones too; a refused post also counts under its status.
 * The log lines count every line the server writes to its log itself, read
 * live: its own, and what it forwards from standard error (lines a plugin
 * writes there cannot be told from the server's); a plugin's zelkserver_log
 * lines count in its row instead, never here. */
#define ZELK_BUS_COUNTERS(X)                                                                       \
    X(uptimeSeconds, "uptime", "", "", ZELK_GAUGE, "seconds", "Time since the core started")    \
    ZELK_POST_COUNTERS(X, "", "Messages posted, by kind (refused ones too)",                   \
                       "Posts refused, by status")                                            \
    X(queued, "queued_messages", "", "", ZELK_COUNTER, "", "Sourced messages put on the queue")  \
    X(payloadBytesCopied, "payload_copied", "", "", ZELK_COUNTER, "bytes",                       \
      "Payload bytes copied onto the bus")                                                       \
    X(delivered, "delivered_messages", "", "", ZELK_COUNTER, "",                                 \
      "Queued messages handed to their receivers")                                               \
    X(drained, "drained_messages", "", "", ZELK_COUNTER, "",                                     \
      "Queued messages dropped undelivered at stop")                                             \
    X(queueDepth, "queue_depth", "", "", ZELK_GAUGE, "", "Messages queued now")                  \
    X(peakQueueDepth, "queue_depth_peak", "", "", ZELK_GAUGE, "",                                \
      "Largest queue depth seen (sampled every 100 ms)")                                         \
    X(payloadsHeld, "payloads_held", "", "", ZELK_GAUGE, "", "Payloads plugins keep now")        \
    X(payloadBytesHeld, "payloads_held", "", "", ZELK_GAUGE, "bytes",                            \
      "Bytes of the payloads plugins keep now")                                                  \
    X(streamAdmissionsOpen, "stream_admissions_open", "", "", ZELK_GAUGE, "",                    \
      "Stream admissions open now")                                                              \
    X(requestsOpen, "requests_open", "", "", ZELK_GAUGE, "", "Requests not completed yet")      \
    X(repliesWaiting, "replies_waiting", "", "", ZELK_GAUGE, "",                                 \
      "Reply posts waiting for their turn")                                                      \
    X(throttlingEnabled, "throttling_enabled", "", "", ZELK_GAUGE, "",                           \
      "1 when throttling is enabled (core.xml)")                                                 \
    X(throttlingActive, "throttling_active", "", "", ZELK_GAUGE, "",                             \
      "1 while memory is short and stream messages are refused")                                 \
    X(allocatedBytes, "allocated", "", "", ZELK_GAUGE, "bytes",                                  \
      "Memory the process has allocated (0 when unknown)")                                       \
    X(memoryThresholdBytes, "memory_threshold", "", "", ZELK_GAUGE, "bytes",                     \
      "Allocated memory above which throttling begins")                                          \
    X(logErrors, "log_lines", "level", "error", ZELK_COUNTER, "", ZELK_SERVER_LOG_LINES_HELP)    \
    X(logWarnings, "log_lines", "level", "warning", ZELK_COUNTER, "", ZELK_SERVER_LOG_LINES_HELP) \
    X(logInfos, "log_lines", "level", "info", ZELK_COUNTER, "", ZELK_SERVER_LOG_LINES_HELP)      \
    X(logDebugs, "log_lines", "level", "debug", ZELK_COUNTER, "", ZELK_SERVER_LOG_LINES_HELP)

#define ZELK_LOG_LINES_HELP "Lines it logged through zelkserver_log, by level"

/* One plugin row. Posts are a plugin's when their sourceId is its ID; its
 * queued messages count when delivered, its refused posts when refused.
 * Releases, completions, requests and posts from unknown sources count in
 * the unattributed row. Write and IOCTL counts are deliveries made to it;
 * the time inside its calls is sampled every 100 ms (about, not exact).
 * Log lines count every zelkserver_log call of the plugin (debug lines
 * too, logged or not; lines written to standard error count as the
 * server's, in the bus block's log lines);
 * the unattributed row counts the calls under an ID no plugin has. health
 * is the plugin's latest zelkserver_plugin_health state (0 in the
 * unattributed row). */
#define ZELK_PLUGIN_COUNTERS(X)                                                                    \
    X(writes, "plugin_write_calls", "", "", ZELK_COUNTER, "", "Write calls (deliveries)")        \
    X(ioctls, "plugin_ioctl_calls", "", "", ZELK_COUNTER, "", "IOCTL calls (deliveries)")        \
    X(reads, "plugin_read_calls", "", "", ZELK_COUNTER, "", "Read calls started")                \
    X(keptPayloads, "plugin_kept_payloads", "", "", ZELK_GAUGE, "", "Payloads it keeps now")     \
    X(keptBytes, "plugin_kept_payloads", "", "", ZELK_GAUGE, "bytes",                            \
      "Bytes of the payloads it keeps now")                                                      \
    X(insideCallsMs, "plugin_inside_calls", "", "", ZELK_COUNTER, "milliseconds",                \
      "Time inside its Write and IOCTL calls (sampled)")                                         \
    X(longestCallMs, "plugin_longest_call", "", "", ZELK_GAUGE, "milliseconds",                  \
      "Longest Write or IOCTL call the samples saw")                                             \
    ZELK_POST_COUNTERS(X, "plugin_", "Its posts, by kind (refused ones too)",                  \
                       "Its posts refused, by status")                                        \
    X(logErrors, "plugin_log_lines", "level", "error", ZELK_COUNTER, "", ZELK_LOG_LINES_HELP)   \
    X(logWarnings, "plugin_log_lines", "level", "warning", ZELK_COUNTER, "", ZELK_LOG_LINES_HELP) \
    X(logInfos, "plugin_log_lines", "level", "info", ZELK_COUNTER, "", ZELK_LOG_LINES_HELP)     \
    X(logDebugs, "plugin_log_lines", "level", "debug", ZELK_COUNTER, "", ZELK_LOG_LINES_HELP)   \
    X(health, "plugin_health", "", "", ZELK_GAUGE, "",                                           \
      "Its latest health statement: 0 ok, 1 degraded, 2 failed (plugin_health.h)")

#define ZELK_STATISTICS_FIELD(field, name, labelName, labelValue, kind, unit, help) uint64_t field;

/* ZelkStatistics: the bus now.
 *   field              set by  meaning
 *   size               caller  sizeof(ZelkStatistics); core: bytes filled
 *   version            core    ZELK_STATISTICS_VERSION
 *   pluginCount        core    plugin rows (the unattributed row not counted)
 *   allocatedKnown     core    1 when allocatedBytes could be read
 *   callActive         core    1 while the delivery thread is inside a
 *                              plugin's Write or IOCTL
 *   callPluginId       core    that plugin's ID (0 when none)
 *   callEntry          core    ENTRY_WRITE or ENTRY_IOCTL (0 when none)
 *   callRow            core    that plugin's row index (0 when none)
 *   callMs             core    milliseconds inside that call so far, as the
 *                              server's watchdog saw it at its latest look
 *                              (every 100 ms; 0 at first and when none)
 *   hangWarningMs      core    how long a call may last before the server
 *                              warns that delivery hangs
 *   sampleNumber       core    the server's sample the sampled numbers come
 *                              from; grows by one every 100 ms
 *   then one uint64_t per line of ZELK_BUS_COUNTERS, in its order */
typedef struct ZelkStatistics {
    uint32_t size;
    uint32_t version;
    uint32_t pluginCount;
    uint32_t allocatedKnown;
    uint32_t callActive;
    uint32_t callPluginId;
    uint32_t callEntry;
    uint32_t callRow;
    uint64_t callMs;
    uint64_t hangWarningMs;
    uint64_t sampleNumber;
    ZELK_BUS_COUNTERS(ZELK_STATISTICS_FIELD)
} ZelkStatistics;

#define ZELK_FILE_NAME_BYTES 256
#define ZELK_DESCRIPTION_NAME_BYTES 64
#define ZELK_DESCRIPTION_VERSION_BYTES 32
#define ZELK_DESCRIPTION_TEXT_BYTES 256

/* ZelkPluginStatistics: one row. Texts are copies, cut to fit, always ended
 * by a NUL byte; "" where there is nothing.
 *   field              set by  meaning
 *   size               caller  sizeof(ZelkPluginStatistics); core: bytes filled
 *   version            core    ZELK_PLUGIN_STATISTICS_VERSION
 *   index              core    the row's index (pluginCount: unattributed)
 *   attributed         core    1 for a plugin's row, 0 for the unattributed row
 *   id                 core    its PluginInfo.id (0 unattributed)
 *   opened             core    1 once its Open has been called
 *   openCode           core    Open's result (the modules report's OpenCode)
 *   described          core    1 when it defines zelkserver_plugin_description
 *   loadTimeMs         core    milliseconds inside Load (LoadTime)
 *   openTimeMs         core    milliseconds inside Open (OpenTime)
 *   fileName           core    its file name without directory
 *   name .. url        core    its description (see plugin_description.h)
 *   then one uint64_t per line of ZELK_PLUGIN_COUNTERS, in its order */
typedef struct ZelkPluginStatistics {
    uint32_t size;
    uint32_t version;
    uint32_t index;
    uint32_t attributed;
    uint32_t id;
    uint32_t opened;
    int32_t openCode;
    uint32_t described;
    int64_t loadTimeMs;
    int64_t openTimeMs;
    char fileName[ZELK_FILE_NAME_BYTES];
    char name[ZELK_DESCRIPTION_NAME_BYTES];
    char versionText[ZELK_DESCRIPTION_VERSION_BYTES];
    char summary[ZELK_DESCRIPTION_TEXT_BYTES];
    char licence[ZELK_DESCRIPTION_NAME_BYTES];
    char url[ZELK_DESCRIPTION_TEXT_BYTES];
    ZELK_PLUGIN_COUNTERS(ZELK_STATISTICS_FIELD)
} ZelkPluginStatistics;

#undef ZELK_STATISTICS_FIELD

/* Blocks ready for a call: zero, with the size and version words set. */
#define ZELK_READY_BLOCK(Type, versionWord)                                                        \
    Type block;                                                                                    \
    memset(&block, 0, sizeof block);                                                               \
    block.size = (uint32_t)sizeof block;                                                           \
    block.version = versionWord;                                                                   \
    return block

static inline ZelkStatistics zelk_statistics_block(void)
{
    ZELK_READY_BLOCK(ZelkStatistics, ZELK_STATISTICS_VERSION);
}

static inline ZelkPluginStatistics zelk_plugin_statistics_block(void)
{
    ZELK_READY_BLOCK(ZelkPluginStatistics, ZELK_PLUGIN_STATISTICS_VERSION);
}

/* A plugin not loaded at this start because the server's quarantine keeps it
 * out: it crashed the server in its Load or Open, or 3 times within 10
 * minutes at run time (zelkserver(8), QUARANTINE). One block per index, in
 * load order, from the end of the loading of all plugins on; versioned as
 * the blocks above.
 *   off  field       meaning
 *   8    crashedAt   when it crashed (the last time), seconds since 1970 UTC
 *   16   crashes     1, or 3 for repeated run-time crashes
 *   24   entryPoint  where: "Load", "Open", "Write" ..., "-" when not known
 *   36   signal      "SIGSEGV" ..., "-" when not known (killed without a crash line)
 *   48   fileName    the plugin's file name
 *   304  reason      the load line's reason ("it crashed the server in ...") */
#define ZELK_QUARANTINED_PLUGIN_VERSION 1u

typedef struct ZelkQuarantinedPlugin {
    uint32_t size;
    uint32_t version;
    int64_t crashedAt;
    uint32_t crashes;
    uint32_t reserved;
    char entryPoint[12];
    char signal[12];
    char fileName[ZELK_FILE_NAME_BYTES];
    char reason[ZELK_DESCRIPTION_TEXT_BYTES];
} ZelkQuarantinedPlugin;

static inline ZelkQuarantinedPlugin zelk_quarantined_plugin_block(void)
{
    ZELK_READY_BLOCK(ZelkQuarantinedPlugin, ZELK_QUARANTINED_PLUGIN_VERSION);
}

#undef ZELK_READY_BLOCK

int32_t zelkserver_statistics(ZelkStatistics *out);
int32_t zelkserver_plugin_statistics(uint32_t index, ZelkPluginStatistics *out);
/* 0 with the block filled; -1 past the last quarantined plugin. */
int32_t zelkserver_quarantined_plugin(uint32_t index, ZelkQuarantinedPlugin *out);

/* One counter, for a program that walks a block: the value is the uint64_t
 * at offset bytes into the block (valid when offset + 8 <= the size word the
 * call wrote back). */
typedef struct ZelkCounterInfo {
    const char *name;
    const char *labelName;
    const char *labelValue;
    int32_t kind;
    const char *unit;
    const char *help;
    uint32_t offset;
} ZelkCounterInfo;

#define ZELK_BUS_COUNTER_INFO(field, name, labelName, labelValue, kind, unit, help)                \
    {name, labelName, labelValue, kind, unit, help, (uint32_t)offsetof(ZelkStatistics, field)},
#define ZELK_PLUGIN_COUNTER_INFO(field, name, labelName, labelValue, kind, unit, help)             \
    {name, labelName, labelValue, kind, unit, help,                                                \
     (uint32_t)offsetof(ZelkPluginStatistics, field)},

/* The bus counters as an array; *count gets its length. */
static inline const ZelkCounterInfo *zelk_bus_counters(uint32_t *count)
{
    static const ZelkCounterInfo counters[] = {ZELK_BUS_COUNTERS(ZELK_BUS_COUNTER_INFO)};
    *count = (uint32_t)(sizeof counters / sizeof counters[0]);
    return counters;
}

/* The plugin row counters as an array; *count gets its length. */
static inline const ZelkCounterInfo *zelk_plugin_counters(uint32_t *count)
{
    static const ZelkCounterInfo counters[] = {ZELK_PLUGIN_COUNTERS(ZELK_PLUGIN_COUNTER_INFO)};
    *count = (uint32_t)(sizeof counters / sizeof counters[0]);
    return counters;
}

#undef ZELK_BUS_COUNTER_INFO
#undef ZELK_PLUGIN_COUNTER_INFO

/* The value of one counter in a block filled by the calls above. */
static inline uint64_t zelk_counter_value(const void *block, const ZelkCounterInfo *counter)
{
    uint64_t value;
    const unsigned char *bytes = (const unsigned char *)block;
    memcpy(&value, bytes + counter->offset, sizeof value);
    return value;
}

#ifdef __cplusplus
}
#endif

#endif
