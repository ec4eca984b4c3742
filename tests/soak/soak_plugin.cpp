// soak_plugin.cpp - the plugins of the soak run, one library copied under four
// names; the name picks the role:
//   soak_poster.so   four threads posting about 50,000 messages/s in all
//                    (payloads 0 B to 64 KiB, ordinary and stream messages
//                    from sources that open admissions and run them to their
//                    limit), requests on a pool of request IDs, and a sampler
//                    that writes RSS and allocated bytes every second
//   soak_keeper.so   keeps every 10th payload and releases it 50 ms later
//                    from a thread of its own; holds a 32 MiB buffer for the
//                    whole run, as a recorder holds its pre-recording
//                    (the steady memory the slopes are measured against)
//   soak_dropper.so  answers retain 0; once, at the burst time, it holds
//                    the delivery thread up until the allocated bytes are
//                    past the burst size and a while longer (so that a
//                    once-a-second sample sees them), whatever the machine's
//                    speed; then memory drains again
//   soak_replier.so  answers each request with a reply from its Read
// Each reads "soak.conf" beside it ("key value" lines: seconds, burstAt,
// burstBytes, holdMs, burstMaxMs) and writes "<role>.stats" ("key value"
// lines): every second while it runs and finally at Unload.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gperftools/malloc_extension.h>

#include <zelkserver/message.h>
#include <zelkserver/plugin_api.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Role { Poster, Keeper, Dropper, Replier, Unknown };

constexpr uint32_t POSTER_ID = 0x5001, KEEPER_ID = 0x5002, DROPPER_ID = 0x5003, REPLIER_ID = 0x5004;
constexpr uint32_t MESSAGE_TYPE = 0x02000004u; // ordinary messages, by mask 1
constexpr uint32_t STREAM_TYPE = TYPE_STREAM_CLASS | 8; // stream messages, by mask 0
constexpr uint32_t REPLY_TYPE = 0x02000005u;
constexpr uint32_t REQUEST_TYPE = 0x02000006u;
constexpr int POSTING_THREADS = 4;
constexpr int MESSAGES_PER_TICK = 125; // per thread and 10 ms tick: 50,000/s in all
constexpr int STREAMS_PER_THREAD = 4;
constexpr uint32_t REQUEST_IDS = 64;
constexpr uint32_t MAX_PAYLOAD = 64 * 1024;
constexpr size_t PRE_RECORDING_BYTES = 32u << 20;

Role role = Role::Unknown;
std::string directory;
PostFunctionPtr postFunction;
std::map<std::string, long> conf;

std::atomic<bool> ending{false};
std::vector<std::thread> posters; // joined by the thread that marks the end
std::vector<std::thread> threads;
Clock::time_point started;

// Counters written to the stats file.
std::mutex statsMutex;
std::map<std::string, std::atomic<uint64_t> *> statNames;
#define STAT(name)                                  \
    std::atomic<uint64_t> name{0};                  \
    struct name##Register {                         \
        name##Register() { statNames[#name] = &name; } \
    } name##Registered

STAT(posted);           // sourced messages posted (ordinary, stream, replies)
STAT(refused);          // of those, refused by the core
STAT(refusedThrottled); // refused with POST_THROTTLED
STAT(acceptedAfterThrottled); // stream posts accepted after a throttled one
STAT(requests);
STAT(delivered); // Write deliveries of soak messages
STAT(kept);
STAT(released);
STAT(bursts);
STAT(done); // 1 once the posting threads have ended

int32_t post(const Message &message)
{
    PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 0};
    postFunction(&message, &result);
    return result.status;
}

void writeStats(const char *file)
{
    std::lock_guard<std::mutex> lock(statsMutex);
    const std::string path = directory + "/" + file;
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp);
        for (const auto &[name, value] : statNames)
            out << name << " " << value->load() << "\n";
    }
    std::rename(temp.c_str(), path.c_str());
}

const char *statsFile()
{
    switch (role) {
    case Role::Poster: return "poster.stats";
    case Role::Keeper: return "keeper.stats";
    case Role::Dropper: return "dropper.stats";
    case Role::Replier: return "replier.stats";
    default: return "unknown.stats";
    }
}

void readConf()
{
    std::ifstream in(directory + "/soak.conf");
    std::string key;
    long value;
    while (in >> key >> value)
        conf[key] = value;
}

double elapsedSeconds()
{
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Payload sizes: mostly small, one in ten anywhere up to 64 KiB.
uint32_t payloadSize(std::mt19937 &random)
{
    if (random() % 10 == 0)
        return random() % (MAX_PAYLOAD + 1);
    return random() % 513;
}

const uint8_t *payloadSource()
{
    static std::vector<uint8_t> bytes(MAX_PAYLOAD, 0x5A);
    return bytes.data();
}

void countPost(int32_t status, bool stream, bool &throttledBefore)
{
    posted.fetch_add(1, std::memory_order_relaxed);
    if (status != POST_OK) {
        refused.fetch_add(1, std::memory_order_relaxed);
        if (status == POST_THROTTLED) {
            refusedThrottled.fetch_add(1, std::memory_order_relaxed);
            throttledBefore = true;
        }
    } else if (stream && throttledBefore) {
        acceptedAfterThrottled.fetch_add(1, std::memory_order_relaxed);
        throttledBefore = false;
    }
}

// A stream source: opens its admission, then posts into it until the limit
// closes it (the refusal counts), then opens it again.
struct StreamSource {
    uint32_t id;
    bool open = false;
};

void postingThread(int index)
{
    std::mt19937 random(index + 1);
    StreamSource streams[STREAMS_PER_THREAD];
    for (int s = 0; s < STREAMS_PER_THREAD; ++s)
        streams[s].id = 0x6000 + index * 16 + s;
    bool throttledBefore = false;
    uint32_t nextRequest = 0;
    const auto end = started + std::chrono::seconds(conf["seconds"]);
    auto tick = Clock::now();
    while (!ending && Clock::now() < end) {
        for (int n = 0; n < MESSAGES_PER_TICK; ++n) {
            const bool stream = random() % 10 < 3;
            Message message = blankMessage(POSTER_ID, stream ? FLAG_MASK0 : FLAG_MASK1,
                                           stream ? STREAM_TYPE : MESSAGE_TYPE);
            StreamSource &source = streams[random() % STREAMS_PER_THREAD];
            if (stream) {
                message.sourceId = source.id;
                if (!source.open)
                    message.typeData[MESSAGE_STREAM_OPEN_INDEX] = 1;
            }
            message.payloadSize = payloadSize(random);
            message.payload = const_cast<uint8_t *>(payloadSource());
            const int32_t status = post(message);
            if (stream)
                source.open = status == POST_OK;
            countPost(status, stream, throttledBefore);
        }
        if (index == 0) {
            // One request per tick; the replier answers it from its Read.
            Message request = blankMessage(0, FLAG_MASK3, REQUEST_TYPE);
            request.requestId = 1 + nextRequest++ % REQUEST_IDS;
            post(request);
            requests.fetch_add(1, std::memory_order_relaxed);
        }
        tick += milliseconds(10);
        const auto now = Clock::now();
        if (tick < now)
            tick = now; // behind: no catching up in a rush
        std::this_thread::sleep_until(tick);
    }
}

size_t allocatedBytes()
{
    size_t allocated = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &allocated);
    return allocated;
}

uint64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// Once a second: elapsed seconds, RSS, the allocator's allocated bytes and
// the free bytes its page heap keeps (not given back). The allocated bytes of
// a second are the mean of ten readings 100 ms apart: a single reading mostly
// tells how many payloads happened to be in flight at that instant.
void samplerThread()
{
    FILE *csv = std::fopen((directory + "/memory.csv").c_str(), "w");
    if (csv == nullptr)
        return;
    constexpr int READINGS = 10;
    auto next = Clock::now();
    while (!ending) {
        double allocated = 0;
        for (int reading = 0; reading < READINGS && !ending; ++reading) {
            allocated += double(allocatedBytes()) / READINGS;
            next += milliseconds(1000 / READINGS);
            while (!ending && Clock::now() < next)
                std::this_thread::sleep_for(milliseconds(5));
        }
        size_t kept = 0;
        MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &kept);
        std::fprintf(csv, "%.3f %llu %.0f %zu\n", elapsedSeconds(), (unsigned long long)residentBytes(), allocated,
                     kept);
        std::fflush(csv);
        writeStats(statsFile());
    }
    std::fclose(csv);
}

// Every second the role's counters, for the driver to follow the run.
void statsThread()
{
    while (!ending) {
        writeStats(statsFile());
        for (int n = 0; n < 50 && !ending; ++n)
            std::this_thread::sleep_for(milliseconds(20));
    }
}

// The keeper's payloads, each released 50 ms after it was kept.
std::mutex keptMutex;
std::deque<std::pair<Clock::time_point, void *>> keptPayloads;
std::vector<uint8_t> preRecording;

void releaseDue(bool all)
{
    for (;;) {
        void *payload;
        {
            std::lock_guard<std::mutex> lock(keptMutex);
            if (keptPayloads.empty() || (!all && keptPayloads.front().first > Clock::now()))
                return;
            payload = keptPayloads.front().second;
            keptPayloads.pop_front();
        }
        Message release = blankMessage(KEEPER_ID, FLAG_RELEASE, 0);
        release.payload = payload;
        if (post(release) == POST_OK)
            released.fetch_add(1, std::memory_order_relaxed);
    }
}

void releaserThread()
{
    while (!ending) {
        releaseDue(false);
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Holds the delivery thread (the caller) while the posters flood the queue.
void holdDeliveryForBurst()
{
    const auto limit = Clock::now() + milliseconds(conf["burstMaxMs"]);
    while (allocatedBytes() < size_t(conf["burstBytes"]) && Clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_until(std::min(limit, Clock::now() + milliseconds(conf["holdMs"])));
}

bool isSoakMessage(const WriteRequest *request)
{
    return request->sourceId == POSTER_ID || request->sourceId == REPLIER_ID ||
           (request->sourceId >= 0x6000 && request->sourceId < 0x6000 + 16 * POSTING_THREADS);
}

void stopThreads()
{
    ending = true;
    for (std::thread &thread : threads)
        thread.join();
    threads.clear();
}

Role roleOfThisLibrary()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&roleOfThisLibrary), &info) == 0 || info.dli_fname == nullptr)
        return Role::Unknown;
    const std::string path = info.dli_fname;
    directory = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name == "soak_poster.so")
        return Role::Poster;
    if (name == "soak_keeper.so")
        return Role::Keeper;
    if (name == "soak_dropper.so")
        return Role::Dropper;
    if (name == "soak_replier.so")
        return Role::Replier;
    return Role::Unknown;
}

} // namespace

EXPORT int32_t Load(LoadContext *context, PluginInfo *info)
{
    role = roleOfThisLibrary();
    postFunction = context->post;
    readConf();
    switch (role) {
    case Role::Poster:
        info->id = POSTER_ID;
        break;
    case Role::Keeper:
    case Role::Dropper:
        info->id = role == Role::Keeper ? KEEPER_ID : DROPPER_ID;
        info->masks[0] = info->masks[1] = 0xFFFFFFFFu;
        info->acceptsWrite = 1;
        break;
    case Role::Replier:
        info->id = REPLIER_ID;
        info->masks[3] = 0xFFFFFFFFu;
        info->acceptsRead = 1;
        break;
    default:
        return 1;
    }
    return 0;
}

EXPORT int32_t Open(OpenRequest *, OpenResponse *)
{
    started = Clock::now();
    if (role == Role::Poster) {
        for (int index = 0; index < POSTING_THREADS; ++index)
            posters.emplace_back(postingThread, index);
        threads.emplace_back(samplerThread);
        // Marks the end of posting once every posting thread has returned.
        threads.emplace_back([] {
            for (std::thread &poster : posters)
                poster.join();
            done = 1;
        });
    } else {
        threads.emplace_back(statsThread);
    }
    if (role == Role::Keeper) {
        preRecording.assign(PRE_RECORDING_BYTES, 0x11); // written, so resident
        threads.emplace_back(releaserThread);
    }
    return 0;
}

EXPORT int32_t Write(WriteRequest *request, WriteResponse *response)
{
    if (!isSoakMessage(request))
        return 0;
    const uint64_t count = delivered.fetch_add(1, std::memory_order_relaxed) + 1;
    if (role == Role::Keeper && count % 10 == 0 && request->payload != nullptr) {
        std::lock_guard<std::mutex> lock(keptMutex);
        keptPayloads.emplace_back(Clock::now() + milliseconds(50), request->payload);
        kept.fetch_add(1, std::memory_order_relaxed);
        response->retain = 1;
    }
    if (role == Role::Dropper && bursts == 0 && elapsedSeconds() >= double(conf["burstAt"])) {
        bursts = 1;
        holdDeliveryForBurst();
    }
    return 0;
}

EXPORT int32_t Read(ReadRequest *request, ReadResponse *)
{
    if (role != Role::Replier || request->requestId == 0)
        return 0;
    thread_local std::mt19937 random(std::hash<std::thread::id>()(std::this_thread::get_id()));
    Message reply = blankMessage(REPLIER_ID, FLAG_MASK1, REPLY_TYPE);
    reply.requestId = request->requestId;
    reply.payloadSize = payloadSize(random);
    reply.payload = const_cast<uint8_t *>(payloadSource());
    bool throttledBefore = false;
    countPost(post(reply), false, throttledBefore);
    return 0;
}

EXPORT int32_t Close(CloseRequest *, CloseResponse *)
{
    stopThreads();
    if (role == Role::Keeper) {
        releaseDue(true);
        std::vector<uint8_t>().swap(preRecording);
    }
    return 0;
}

EXPORT int32_t Unload(UnloadRequest *, UnloadResponse *)
{
    writeStats(statsFile());
    return 0;
}
