// bus_contender.h - the real bus as a contender: a temporary server home with copies of
// the benchmark plugin, a Core started on it, and posting through a plugin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "contender.h"
#include "plugins/bench_plugin.h"

class Core;

namespace bench {

// Plugin IDs of the benchmark's copies.
constexpr uint32_t SOURCE_ID = 0x00B00001u;    // posts; receives nothing
constexpr uint32_t SUBSCRIBER_ID = 0x00B00011u; // + 0..3
constexpr uint32_t READER_ID = 0x00B00021u;    // answers requests from Read
// Requests select the reader's mask 4; replies go to subscriber 1 (mask 2).
constexpr uint32_t REQUEST_FLAGS = FLAG_MASK4;
constexpr uint32_t REPLY_FLAGS = FLAG_MASK2;

// One loaded copy, reached through its exports.
struct PluginCopy {
    std::string path;
    void *handle = nullptr;
    BenchSinkFn sink = nullptr;
    BenchPostFn post = nullptr;
    BenchSetHoldFn setHold = nullptr;
    BenchHeldFn held = nullptr;
    BenchReplyFailuresFn replyFailures = nullptr;
    BenchPinnedCpuFn pinnedCpu = nullptr;
    BenchPinHelpersFn pinHelpers = nullptr;
};

class BusContender : public Contender {
public:
    // Lays out the home, makes it the working directory (core.xml lands
    // there) and opens and configures the plugin copies.
    BusContender();
    ~BusContender() override;

    // A fresh Core on the home, started; stop() stops and destroys it.
    void start();
    void stop();
    bool running() const { return core != nullptr; }

    std::string name() const override { return "bus"; }
    std::unique_ptr<Lane> openLane() override;
    SinkState &sink(int index) override { return *subscribers[size_t(index)].sink(); }
    uint32_t sourceId() const override { return SOURCE_ID; }
    // The delivery thread pins itself, inside subscriber 1's Write; every
    // later fresh core's thread does the same.
    bool pinDelivery(int cpu) override;
    // The plugins' own threads (releasing kept payloads, answering requests
    // from Read) on cpu, so that they meet the same cores run after run.
    void pinHelpers(int cpu);

    // One more plugin in the home's plugins/ (loaded by the next start, not
    // driven by the benchmark) and its config file in the home.
    void addPlugin(const std::string &path, const std::string &configName, const std::string &configText);

    PluginCopy &subscriber(int index) { return subscribers[size_t(index)]; }
    PluginCopy &reader() { return readerCopy; }
    // Posts as the source plugin does, from the calling thread.
    int32_t post(const Message &message);

private:
    PluginCopy addCopy(const std::string &name, const BenchPluginConfig &config);
    bool applyPin();

    std::string home;
    std::string previousDirectory;
    PluginCopy source;
    std::vector<PluginCopy> subscribers;
    PluginCopy readerCopy;
    std::unique_ptr<Core> core;
    int deliveryCpu = -1; // -1: not pinned
};

} // namespace bench
