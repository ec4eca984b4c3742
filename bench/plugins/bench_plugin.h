// bench_plugin.h - how the benchmark program drives a loaded copy of the
// benchmark plugin: its configuration, the message types it counts, and the
// functions it exports beside the plugin entry points.
//
// Each copy of bench_plugin.so is its own library with its own state. The
// program opens a copy before the core loads it, configures it, and keeps the
// handle: the core's load then finds the same, configured library.
#pragma once

#include <cstdint>

#include <zelkserver/plugin_api.h>
#include "sink.h"

// Type words. Only types with BENCH_COUNTED among their type bits reach the
// sink; the core's own notices and admission openers are ignored.
constexpr uint32_t BENCH_COUNTED = 0x00000100u;
constexpr uint32_t BENCH_DATA_TYPE = BENCH_COUNTED | 0x1u;
constexpr uint32_t BENCH_STREAM_TYPE = TYPE_STREAM_CLASS | BENCH_COUNTED | 0x2u;
constexpr uint32_t BENCH_OPENER_TYPE = TYPE_STREAM_CLASS | 0x3u;
constexpr uint32_t BENCH_REQUEST_TYPE = 0x00000004u;
// Pins the thread that delivers it to the CPU in its first typeData bytes (an int).
constexpr uint32_t BENCH_PIN_TYPE = 0x00000005u;
// bench_pinned_cpu after a pin the system refused.
constexpr int BENCH_PIN_REFUSED = -2;

struct BenchPluginConfig {
    uint32_t id;
    uint32_t masks[MASK_COUNT];
    uint8_t acceptsRead;
    uint8_t acceptsWrite;
};

// Payload of a request: how the reading plugin answers it.
struct BenchRequest {
    uint32_t replies;    // replies posted back to back
    uint32_t replySize;  // payload bytes of each reply
    uint32_t replyFlags; // flags of the replies (selects who receives them)
};

extern "C" {
typedef void (*BenchConfigureFn)(const BenchPluginConfig *config);
typedef bench::SinkState *(*BenchSinkFn)(void);
typedef int32_t (*BenchPostFn)(const Message *message, PostResult *result);
// Payloads kept after Write (0: answers retain 0). Its own thread releases the
// oldest ones beyond this number.
typedef void (*BenchSetHoldFn)(uint32_t payloads);
typedef uint32_t (*BenchHeldFn)(void);
// Replies posted from Read that were refused for any reason but the
// request's completion.
typedef uint64_t (*BenchReplyFailuresFn)(void);
// The CPU the latest BENCH_PIN_TYPE message pinned its deliverer to; -1 before
// any, BENCH_PIN_REFUSED when it failed.
typedef int (*BenchPinnedCpuFn)(void);
// The CPU for the copy's own threads beside delivery: its releasing thread
// (pins itself at its next turn, and in every later core) and the call
// threads that run its Read (pin themselves on entry). -1: unpinned.
typedef void (*BenchPinHelpersFn)(int cpu);
}
