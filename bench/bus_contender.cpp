// bus_contender.cpp - the real bus as a contender.
#include "bus_contender.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/core.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// Runs a Core in a temporary home directory whose plugins are copies of the benchmark plugin, and
// lets the benchmark drive it through those copies. The constructor lays out the home and opens
// and configures each copy, so the settings are in place before start() creates a Core. Messages
// enter through the source copy's exported post function, and what arrived is read from the
// subscribers' sinks. The working directory belongs to the whole process, so it stays changed
// until the destructor restores it.
constexpr uint32_t ALL_BITS = 0xFFFFFFFFu;

// Holds only a function pointer into the source copy. A lane therefore stays usable when the Core
// is restarted, but not after the contender is gone, because its destructor unloads that copy.
class BusLane : public Lane {
public:
    explicit BusLane(BenchPostFn post) : postFn(post) {}
    int32_t post(const Message &message) override
    {
        PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 12345};
        postFn(&message, &result);
        return result.status;
    }

private:
    BenchPostFn postFn;
};

// The caller names the function type and nothing checks it against the plugin, so Function must
// match the export's real signature.
template <class Function> Function symbol(void *handle, const char *name)
{
    void *address = dlsym(handle, name);
    if (address == nullptr)
        throw std::runtime_error(std::string("benchmark plugin lacks ") + name);
    return reinterpret_cast<Function>(address);
}

BenchPluginConfig configFor(uint32_t id)
{
    // Value-initialised, so a field the caller leaves alone has a defined value.
    BenchPluginConfig config{};
    config.id = id;
    return config;
}

} // namespace

BusContender::BusContender()
{
    char pattern[] = "/tmp/zelkbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    home = pattern;
    fs::create_directory(home + "/plugins");
    // Read before the change below, since the destructor returns to it.
    previousDirectory = fs::current_path().string();
    fs::current_path(home);

    source = addCopy("bench_source.so", configFor(SOURCE_ID));
    for (int i = 0; i < MAX_SUBSCRIBERS; ++i) {
        BenchPluginConfig config = configFor(SUBSCRIBER_ID + uint32_t(i));
        config.acceptsWrite = 1;
        config.masks[3] = ALL_BITS; // four subscribers
        // Index 0 is the copy called subscriber 1 elsewhere. It alone gets masks 0 and 2, so
        // replies sent with REPLY_FLAGS select no other subscriber.
        if (i == 0) {
            config.masks[0] = ALL_BITS; // stream messages
            config.masks[2] = ALL_BITS; // one subscriber; replies
        }
        subscribers.push_back(addCopy("bench_subscriber" + std::to_string(i + 1) + ".so", config));
    }
    BenchPluginConfig config = configFor(READER_ID);
    config.acceptsRead = 1;
    config.masks[4] = ALL_BITS;
    readerCopy = addCopy("bench_reader.so", config);
}

BusContender::~BusContender()
{
    // The Core goes first: its threads may be running code of the copies that are unloaded next.
    stop();
    for (PluginCopy *copy : {&source, &readerCopy})
        dlclose(copy->handle);
    for (PluginCopy &copy : subscribers)
        dlclose(copy.handle);
    std::error_code ignored;
    fs::current_path(previousDirectory, ignored);
    fs::remove_all(home, ignored);
}

// Each copy is a file of its own because dlopen returns the already loaded image for the same
// file. Separate files give each plugin its own globals, and RTLD_LOCAL keeps their equal export
// names apart.
PluginCopy BusContender::addCopy(const std::string &name, const BenchPluginConfig &config)
{
    PluginCopy copy;
    copy.path = home + "/plugins/" + name;
    fs::copy_file(BENCH_PLUGIN_PATH, copy.path, fs::copy_options::overwrite_existing);
    copy.handle = dlopen(copy.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (copy.handle == nullptr)
        throw std::runtime_error(std::string("cannot open benchmark plugin: ") + dlerror());
    symbol<BenchConfigureFn>(copy.handle, "bench_configure")(&config);
    copy.sink = symbol<BenchSinkFn>(copy.handle, "bench_sink");
    copy.post = symbol<BenchPostFn>(copy.handle, "bench_post");
    copy.setHold = symbol<BenchSetHoldFn>(copy.handle, "bench_set_hold");
    copy.held = symbol<BenchHeldFn>(copy.handle, "bench_held");
    copy.replyFailures = symbol<BenchReplyFailuresFn>(copy.handle, "bench_reply_failures");
    copy.pinnedCpu = symbol<BenchPinnedCpuFn>(copy.handle, "bench_pinned_cpu");
    copy.pinHelpers = symbol<BenchPinHelpersFn>(copy.handle, "bench_pin_helpers");
    return copy;
}

void BusContender::addPlugin(const std::string &path, const std::string &configName,
                             const std::string &configText)
{
    fs::copy_file(path, home + "/plugins/" + fs::path(path).filename().string(),
                  fs::copy_options::overwrite_existing);
    std::ofstream(home + "/" + configName) << configText;
}

void BusContender::start()
{
    stop();
    core = std::make_unique<Core>(wxFileName(wxString(home + "/zelkbench")));
    core->Start();
    // A fresh Core has a new delivery thread, so a remembered pin is applied again. This follows
    // Start() because the request travels as a message.
    if (deliveryCpu >= 0 && !applyPin())
        throw std::runtime_error("bus: the delivery thread could not be pinned");
}

bool BusContender::pinDelivery(int cpu)
{
    // Without a running Core the number is only stored, and start() applies it.
    deliveryCpu = cpu;
    return !running() || applyPin();
}

void BusContender::pinHelpers(int cpu)
{
    readerCopy.pinHelpers(cpu);
    for (PluginCopy &copy : subscribers)
        copy.pinHelpers(cpu);
}

// Sends subscriber 1 the core to pin its caller (the delivery thread) to and
// waits until it reports the pin done.
bool BusContender::applyPin()
{
    Message pin = blankMessage(SOURCE_ID, subscriberFlags(1), BENCH_PIN_TYPE);
    std::memcpy(pin.typeData, &deliveryCpu, sizeof deliveryCpu);
    if (post(pin) != POST_OK)
        return false;
    // Ten seconds in nanoseconds. A reported refusal ends the wait at once.
    const int64_t deadline = nowNs() + 10000000000;
    while (nowNs() < deadline) {
        const int pinned = subscribers[0].pinnedCpu();
        if (pinned == deliveryCpu)
            return true;
        if (pinned == BENCH_PIN_REFUSED)
            return false;
        std::this_thread::yield();
    }
    return false;
}

void BusContender::stop()
{
    if (!core)
        return;
    core->Stop();
    core.reset();
}

std::unique_ptr<Lane> BusContender::openLane() { return std::make_unique<BusLane>(source.post); }

int32_t BusContender::post(const Message &message)
{
    PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 12345};
    source.post(&message, &result);
    return result.status;
}

} // namespace bench
