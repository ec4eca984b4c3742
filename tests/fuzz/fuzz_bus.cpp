// fuzz_bus.cpp - the bus on arbitrary operations: a byte stream decoded into
// posts of every kind (sourced, stream, replies, requests, completions),
// releases of held, never-held and already released addresses, retain answers
// and throttling switches, against a real Core whose plugin rows are receivers
// in this process. Delivery runs on its own thread and, to settle, on the
// fuzzing thread in turn with it; posts that may wait (replies and requests)
// run on two poster threads. After every input: no poster is left blocked, no
// call thread is left running, and once the rows are closed and unloaded
// every payload copy was freed (the heap's counters; a second free is ASan's).
//
// One core serves every input. What an input leaves in it is undone between
// inputs: the rows go through Close and Unload as at a stop, throttling is
// switched off, and the request IDs and stream admissions are forgotten; then
// the core's residue must be none (nothing queued or held, no copy, request,
// reply in flight, waiting reply or admission) and its plugin table empty,
// which is the state of a new core.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/bus.h"
#include "pluginhost/plugin_host.h"
#include "supervision/supervision.h"
#include "fuzz_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RECEIVERS = 3;
constexpr uint32_t RECEIVER_IDS[RECEIVERS] = {0x100, 0x200, 0x300};
// The longest an input may take to settle before a poster counts as blocked.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(5);
// How long one round of the settling waits for call threads before it looks
// again at what else may hold them (a reply that waits for a delivery).
constexpr auto CALL_WAIT = std::chrono::milliseconds(1);
constexpr size_t MAX_OPERATIONS = 256;

// Retain answers a receiver gives.
enum RetainMode : int { RETAIN_NONE, RETAIN_ALL, RETAIN_EVERY_OTHER, RELEASE_WHILE_DELIVERED, RETAIN_MODES };

PostResult post(const Message &message)
{
    PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 0};
    PostFunction(&message, &result);
    return result;
}

void postRelease(uint32_t holder, void *payload)
{
    Message release = blankMessage(holder, FLAG_RELEASE, 0);
    release.payload = payload;
    post(release);
}

// One in-process plugin: answers Write and IOCTL by its retain mode, reads
// every payload it is given, and answers requests with a reply from its Read.
struct Receiver {
    uint32_t id = 0;
    std::atomic<int> mode{RETAIN_NONE};
    std::atomic<bool> replies{false};
    std::atomic<unsigned> deliveries{0};
    std::mutex mutex;
    std::vector<void *> held;     // payloads it keeps and has not released
    std::vector<void *> released; // payloads it released (for double releases)

    uint32_t deliver(void *payload, uint32_t size)
    {
        // Touching both ends: the bus copy must be alive and whole.
        if (payload != nullptr && size != 0) {
            volatile uint8_t first = static_cast<uint8_t *>(payload)[0];
            volatile uint8_t last = static_cast<uint8_t *>(payload)[size - 1];
            (void)first;
            (void)last;
        }
        const unsigned count = deliveries.fetch_add(1);
        const int answer = mode.load();
        const bool keep = answer == RETAIN_ALL || answer == RELEASE_WHILE_DELIVERED ||
                          (answer == RETAIN_EVERY_OTHER && count % 2 == 0);
        if (!keep || payload == nullptr)
            return keep ? 1 : 0;
        if (answer == RELEASE_WHILE_DELIVERED) {
            postRelease(id, payload);
            std::lock_guard<std::mutex> lock(mutex);
            released.push_back(payload);
            return 1;
        }
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(payload);
        return 1;
    }

    // Releases its index-th held payload.
    void releaseHeld(unsigned index)
    {
        void *payload;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (held.empty())
                return;
            index %= held.size();
            payload = held[index];
            held.erase(held.begin() + index);
            released.push_back(payload);
        }
        postRelease(id, payload);
    }

    void releaseAgain(unsigned index)
    {
        void *payload;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (released.empty())
                return;
            payload = released[index % released.size()];
        }
        postRelease(id, payload);
    }

    void releaseAll()
    {
        while (!holdsNothing())
            releaseHeld(0);
    }

    bool holdsNothing()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held.empty();
    }

    void reset(uint32_t newId)
    {
        id = newId;
        mode = RETAIN_NONE;
        replies = false;
        deliveries = 0;
        std::lock_guard<std::mutex> lock(mutex);
        held.clear();
        released.clear();
    }
};

Receiver receivers[RECEIVERS];

template <int K> int32_t writeEntry(WriteRequest *request, WriteResponse *response)
{
    response->retain = receivers[K].deliver(request->payload, request->payloadSize);
    return 0;
}

template <int K> int32_t ioctlEntry(IoctlRequest *request, IoctlResponse *response)
{
    response->retain = receivers[K].deliver(request->payload, request->payloadSize);
    return 0;
}

template <int K> int32_t readEntry(ReadRequest *request, ReadResponse *)
{
    if (request->payload != nullptr && request->payloadSize != 0) {
        volatile uint8_t last = static_cast<uint8_t *>(request->payload)[request->payloadSize - 1];
        (void)last;
    }
    if (request->requestId != 0 && receivers[K].replies.load()) {
        // May wait while another reply of the request is in flight.
        const char text[] = "reply";
        Message reply = blankMessage(receivers[K].id, FLAG_MASK1, TYPE_TEXT);
        reply.requestId = request->requestId;
        reply.payload = const_cast<char *>(text);
        reply.payloadSize = sizeof text;
        post(reply);
    }
    return 0;
}

template <int K> void setEntries(PluginEntry &row)
{
    row.entryPoints[ENTRY_WRITE] = reinterpret_cast<void *>(&writeEntry<K>);
    row.entryPoints[ENTRY_IOCTL] = reinterpret_cast<void *>(&ioctlEntry<K>);
    row.entryPoints[ENTRY_READ] = reinterpret_cast<void *>(&readEntry<K>);
}

// A thread that runs posts in order; one that waits stalls only its lane.
class Lane {
public:
    Lane() : worker([this] { run(); }) {}
    ~Lane()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        changed.notify_all();
        worker.join();
    }

    void add(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.push_back(std::move(work));
        }
        changed.notify_all();
    }
    void dropPending()
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.clear();
    }
    bool idle()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pending.empty() && !busy;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return ending || !pending.empty(); });
            if (pending.empty())
                return;
            std::function<void()> work = std::move(pending.front());
            pending.pop_front();
            busy = true;
            lock.unlock();
            work();
            lock.lock();
            busy = false;
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> pending;
    bool busy = false;
    bool ending = false;
    std::thread worker;
};

// The delivery thread of the current input's core.
class Delivery {
public:
    Delivery() : worker([this] { run(); }) {}
    ~Delivery()
    {
        ending = true;
        kick();
        worker.join();
    }

    void attach(Core *core)
    {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        current = core;
    }
    // Returns once no pass runs or will run over the core.
    void detach() { attach(nullptr); }

    void kick()
    {
        {
            std::lock_guard<std::mutex> lock(kickMutex);
            if (kicked)
                return; // a pass is due already and covers this post too
            kicked = true;
        }
        kickSignal.notify_all();
    }

    // Delivers on the calling thread, in turn with the delivery thread: what
    // was queued before this call is delivered when it returns. No hand-over
    // to the delivery thread, which on a busy machine waits long for a core.
    void settle()
    {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        if (current != nullptr)
            current->deliverQueued();
    }

private:
    void run()
    {
        while (!ending) {
            {
                std::unique_lock<std::mutex> lock(kickMutex);
                kickSignal.wait_for(lock, std::chrono::microseconds(200), [this] { return kicked; });
                kicked = false;
            }
            std::lock_guard<std::mutex> lock(deliveryMutex);
            if (current != nullptr)
                current->deliverQueued();
        }
    }

    std::mutex deliveryMutex;
    Core *current = nullptr;
    std::mutex kickMutex;
    std::condition_variable kickSignal;
    bool kicked = false;
    std::atomic<bool> ending{false};
    std::thread worker;
};

struct Machinery {
    Core core{wxFileName(scratchDirectory() + "/zelkserver")};
    Delivery delivery;
    Lane lanes[2];
};

Machinery *machinery = nullptr;

// Values the decoder picks from: a few meaningful ones and then anything.
const uint32_t TYPES[] = {TYPE_TEXT, TYPE_XML_DOCUMENT, TYPE_STREAM_CLASS | 4, 0x02000004u, 0, 0xFFFFFFFFu};
const uint32_t MASKS[] = {0xFFFFFFFFu, 0, 0x02000004u, 0x04000008u};
const uint32_t FLAGS[] = {FLAG_MASK0, FLAG_MASK1, FLAG_MASK2, FLAG_IOCTL_OTHERS, FLAG_IOCTL_ALL,
                          FLAG_IOCTL_OTHERS | FLAG_IOCTL_ALL, FLAG_MASK8 | FLAG_MASK0};
const uint32_t REQUEST_IDS[] = {1, 2, 3, 0xFFFFFFFFu};
const uint32_t SOURCES[] = {0x100, 0x200, 0x300, 0x400, 0x500, CORE_ID};

template <class T, size_t N> T choose(FuzzInput &in, const T (&values)[N])
{
    const uint8_t selector = in.byte();
    if (selector < 0xF0)
        return values[selector % N];
    return T(in.word()); // rarely: any value at all
}

uint32_t chooseFlags(FuzzInput &in)
{
    uint32_t flags = choose(in, FLAGS);
    if (flags == FLAG_RELEASE || flags == FLAG_COMPLETE)
        flags |= FLAG_MASK0; // those words are other kinds of post
    return flags;
}

// A payload the poster owns: zero, small or large, with NULL/size mixes. The
// buffer is exactly as long as the post says, so that a read past it is
// ASan's; only its two ends are written (what the receivers look at in the
// bus copy), and the copies of an operation share it instead of copying up
// to 70 KB each.
struct PosterPayload {
    std::shared_ptr<uint8_t[]> bytes;
    bool nullWithSize = false;
    uint32_t size = 0;

    void decode(FuzzInput &in)
    {
        const uint8_t shape = in.byte();
        size_t length = 0;
        switch (shape % 5) {
        case 0: size = 0; break;
        case 1: size = 1 + in.byte(); break;
        case 2: size = 1024 + in.word() % 70000; break;
        case 3: size = 1 + in.byte(); nullWithSize = true; break;
        default: size = 0; length = 8; break; // a buffer, but size 0
        }
        if (!nullWithSize && size != 0)
            length = size;
        if (length != 0) {
            bytes.reset(new uint8_t[length]);
            bytes[0] = bytes[length - 1] = shape;
        }
    }
    void into(Message &message)
    {
        message.payloadSize = size;
        message.payload = (nullWithSize || !bytes) ? nullptr : bytes.get();
    }
};

// One input's run: decode operations, then settle, undo and check.
class BusRun {
public:
    BusRun() : core(machinery->core) {}

    void configure(FuzzInput &in)
    {
        for (int k = 0; k < RECEIVERS; ++k) {
            receivers[k].reset(RECEIVER_IDS[k]);
            auto row = std::make_unique<PluginEntry>();
            row->library = std::make_unique<wxDynamicLibrary>();
            row->library->Attach(dlopen(nullptr, RTLD_NOW));
            row->info.size = sizeof(PluginInfo);
            row->info.version = PLUGIN_BLOCK_VERSION;
            row->info.id = RECEIVER_IDS[k];
            for (uint32_t &mask : row->info.masks)
                mask = choose(in, MASKS);
            const uint8_t accepts = in.byte();
            row->info.acceptsWrite = accepts & 1;
            row->info.acceptsRead = (accepts >> 1) & 1;
            receivers[k].replies = (accepts >> 2) & 1;
            receivers[k].mode = (accepts >> 3) % RETAIN_MODES;
            row->calls->heap = core.bus().sharedPayloads();
            if (k == 0)
                setEntries<0>(*row);
            else if (k == 1)
                setEntries<1>(*row);
            else
                setEntries<2>(*row);
            core.pluginHost().table().place(std::move(row), false);
        }
        machinery->delivery.attach(&core);
    }

    void operate(FuzzInput &in)
    {
        for (size_t count = 0; count < MAX_OPERATIONS && !in.empty(); ++count)
            operation(in);
    }

    void finish()
    {
        settle();
        machinery->delivery.detach();
        // A post that a lane or call thread ended just before the quiet look.
        core.deliverQueued();
        core.ClosePlugins();
        core.UnloadPlugins();
        if (core.residue().copiesLive != 0)
            invariantBroken("a payload copy was not freed");
        core.supervision().throttling().setThrottling(false);
        if (!core.forgetRequestsAndAdmissions() || !core.residue().none() || core.pluginHost().table().size() != 0)
            invariantBroken("the core is not back to the state of a new one");
    }

private:
    void operation(FuzzInput &in)
    {
        Lane &lane = machinery->lanes[in.byte() & 1];
        switch (in.pick(10)) {
        case 0: { // sourced or stream message, never a reply: does not wait
            Message message = sourced(in);
            message.requestId = 0;
            postOwned(message, in);
            break;
        }
        case 1: { // a reply (possibly to a request never opened): may wait
            Message message = sourced(in);
            message.requestId = requestId(in);
            PosterPayload payload;
            payload.decode(in);
            lane.add([message, payload]() mutable {
                payload.into(message);
                post(message);
            });
            break;
        }
        case 2: { // a request: may wait for a reply in flight, fans out to Read
            Message request = blankMessage(0, chooseFlags(in), choose(in, TYPES) << 1);
            request.requestId = requestId(in);
            PosterPayload payload;
            payload.decode(in);
            lane.add([request, payload]() mutable {
                payload.into(request);
                post(request);
            });
            break;
        }
        case 3: {
            Message completion = blankMessage(0, FLAG_COMPLETE, 0);
            completion.requestId = requestId(in);
            post(completion);
            break;
        }
        case 4:
            receivers[in.pick(RECEIVERS)].releaseHeld(in.byte());
            break;
        case 5:
            receivers[in.pick(RECEIVERS)].releaseAgain(in.byte());
            break;
        case 6:
            forgedRelease(in);
            break;
        case 7:
            receivers[in.pick(RECEIVERS)].mode = in.pick(RETAIN_MODES);
            break;
        case 8:
            core.supervision().throttling().setThrottling(in.byte() & 1);
            break;
        default:
            machinery->delivery.settle();
            break;
        }
        machinery->delivery.kick();
    }

    // A request ID, remembered so that the settling can complete it.
    uint32_t requestId(FuzzInput &in)
    {
        const uint32_t id = choose(in, REQUEST_IDS);
        if (std::find(requestIds.begin(), requestIds.end(), id) == requestIds.end())
            requestIds.push_back(id);
        return id;
    }

    Message sourced(FuzzInput &in)
    {
        Message message = blankMessage(choose(in, SOURCES), chooseFlags(in), choose(in, TYPES));
        message.typeData[MESSAGE_STREAM_OPEN_INDEX] = in.pick(3); // 1 opens
        return message;
    }

    void postOwned(Message &message, FuzzInput &in)
    {
        PosterPayload payload;
        payload.decode(in);
        payload.into(message);
        post(message);
    }

    // A release that names a holder that does not hold the address, or an
    // address that was never a bus copy (the core must not free either).
    void forgedRelease(FuzzInput &in)
    {
        static const uint32_t holders[] = {0, 0x400, 0xDEAD, CORE_ID};
        const uint32_t holder = choose(in, holders);
        uint8_t onStack[16];
        void *address = onStack;
        switch (in.pick(3)) {
        case 0: {
            Receiver &owner = receivers[in.pick(RECEIVERS)];
            std::lock_guard<std::mutex> lock(owner.mutex);
            if (!owner.held.empty())
                address = owner.held[in.byte() % owner.held.size()];
            break;
        }
        case 1:
            address = reinterpret_cast<void *>(uintptr_t(in.word()) << 4);
            break;
        default:
            break;
        }
        postRelease(holder, address);
    }

    // Lets go of everything: receivers release what they hold and keep
    // nothing more, every request is completed (waking waiting repliers),
    // until the posters and call threads have all returned.
    void settle()
    {
        for (Lane &lane : machinery->lanes)
            lane.dropPending();
        for (Receiver &receiver : receivers)
            receiver.mode = RETAIN_NONE;
        const auto deadline = Clock::now() + SETTLE_LIMIT;
        for (;;) {
            for (Receiver &receiver : receivers)
                receiver.releaseAll();
            for (uint32_t id : requestIds) {
                Message completion = blankMessage(0, FLAG_COMPLETE, 0);
                completion.requestId = id;
                post(completion);
            }
            machinery->delivery.settle();
            if (quiet())
                return;
            if (Clock::now() > deadline)
                invariantBroken("a poster or call thread is still blocked");
            if (!awaitCalls())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Waits, up to CALL_WAIT, for the rows' call threads to return: each
    // says so on its row's gate, so this wakes as the last one returns
    // instead of at the next look. False when no call was running.
    bool awaitCalls()
    {
        const auto until = Clock::now() + CALL_WAIT;
        bool waited = false;
        for (size_t index = 0; index < core.pluginHost().table().size(); ++index) {
            CallGate &gate = *core.pluginHost().table()[index].calls;
            std::unique_lock<std::mutex> lock(gate.mutex);
            waited = waited || gate.running != 0;
            gate.idle.wait_until(lock, until, [&gate] { return gate.running == 0; });
        }
        return waited;
    }

    bool quiet()
    {
        for (Lane &lane : machinery->lanes)
            if (!lane.idle())
                return false;
        for (size_t index = 0; index < core.pluginHost().table().size(); ++index)
            if (core.pluginHost().table()[index].runningCallCount() != 0)
                return false;
        for (Receiver &receiver : receivers)
            if (!receiver.holdsNothing())
                return false;
        return true;
    }

    Core &core;
    std::vector<uint32_t> requestIds;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietLogging();
    machinery = new Machinery; // lives for the process: its threads serve every input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    BusRun run;
    run.configure(in);
    run.operate(in);
    run.finish();
    return 0;
}
