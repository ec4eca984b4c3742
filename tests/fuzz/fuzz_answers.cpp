// fuzz_answers.cpp - plugin answers on arbitrary bytes: copies of a plugin
// whose PluginInfo and every response block come from the input are loaded,
// opened, given messages, requests and IOCTL calls, closed and unloaded by a
// real Core. The core must never read outside the blocks it owns (ASan), never
// crash, and free every payload copy once the plugins let go.
//
// One core serves every input: each input's plugins are loaded, opened,
// closed and unloaded in it as at a start and a stop, and what is left is
// undone (the request IDs and admissions forgotten). Then the core's residue
// must be none and its plugin table empty, the state of a new core.
//
// The plugin copies stay mapped across inputs: this program holds a handle of
// its own on each, so the core's load and release of a library only count it
// up and down instead of mapping, relocating and unmapping it every time. Load
// sets every piece of a copy's state. Once the core has unloaded them, each
// copy is told so and ends the process if the core calls it again before its
// next Load (what a call into an unmapped library would have shown).
//
// Before the checks, every call thread of the input must have ended (the
// process is back to the threads it had before the first input): a call
// thread deletes itself, so until then what it frees would show as memory
// kept by the input, and the leak check would scan the heap for nothing.
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/bus.h"
#include "fuzz_support.h"
#include "pluginhost/plugin_host.h"

namespace fs = std::filesystem;

namespace {

constexpr int PLUGIN_COPIES = 2;
constexpr size_t POST_BYTES = 6; // bytes of one decoded post

// The plugins' answers: the input after the posts, shared by every copy and
// every call thread; zeros once used up.
std::mutex answerMutex;
const uint8_t *answerBytes = nullptr;
size_t answerLeft = 0;

std::string homeDirectory()
{
    return scratchDirectory() + "/answers";
}

// Each copy's "FuzzReleased", resolved through this program's own handle.
using ReleasedFunction = void (*)();
ReleasedFunction releasedFunctions[PLUGIN_COPIES];

void installPlugins()
{
    const fs::path plugins = homeDirectory() + "/plugins";
    fs::create_directories(plugins);
    for (int copy = 0; copy < PLUGIN_COPIES; ++copy) {
        const fs::path file = plugins / ("answer" + std::to_string(copy) + ".so");
        fs::copy_file(ANSWER_PLUGIN_PATH, file, fs::copy_options::overwrite_existing);
        // Never closed: the library lives for the process. The core's own
        // loading opens it by the same path, as the same local object.
        void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            invariantBroken("a plugin copy could not be loaded");
        releasedFunctions[copy] = reinterpret_cast<ReleasedFunction>(dlsym(handle, "FuzzReleased"));
        if (releasedFunctions[copy] == nullptr)
            invariantBroken("a plugin copy has no FuzzReleased");
    }
}

const uint32_t TYPES[] = {TYPE_TEXT, TYPE_XML_DOCUMENT, 0x02000004u, 0x00000001u};
const uint32_t FLAGS[] = {FLAG_MASK0, FLAG_MASK2, FLAG_MASK5, FLAG_MASK8, FLAG_IOCTL_OTHERS, FLAG_IOCTL_ALL};

// One post decoded from the input: a sourced message or a request to the
// plugins, with a payload of the decoded size.
void postDecoded(Core &core, FuzzInput &in)
{
    const uint8_t shape = in.byte();
    const uint32_t flags = FLAGS[in.pick(sizeof FLAGS / sizeof *FLAGS)];
    const uint32_t type = TYPES[in.pick(sizeof TYPES / sizeof *TYPES)];
    const uint32_t size = in.byte() * 37u;
    std::string payload(size, char(shape));
    const bool request = shape & 1;
    Message message = blankMessage(request ? 0 : 0x7777u, flags, request ? type << 1 : type);
    message.requestId = request ? in.byte() + 1u : 0;
    message.payload = payload.empty() ? nullptr : payload.data();
    message.payloadSize = size;
    PostResult result{sizeof(PostResult), POST_RESULT_VERSION, 0};
    core.postMessage(&message, &result);
    if (request) {
        Message completion = blankMessage(0, FLAG_COMPLETE, 0);
        completion.requestId = message.requestId;
        core.postMessage(&completion, &result);
    }
    in.byte();
}

Core *core = nullptr;
// The process's threads between inputs: before the first input, and more
// once a runtime has started one of its own (ThreadSanitizer starts one with
// the first thread the process makes).
std::size_t threadsAtRest = 0;
// Call threads carry their plugin's file name without ".so".
const char *const CALL_THREAD_NAME = "answer";

// The longest the call threads of an input may take to end after the unload.
constexpr auto THREADS_END_LIMIT = std::chrono::seconds(5);

void awaitCallThreadsEnded()
{
    const auto deadline = std::chrono::steady_clock::now() + THREADS_END_LIMIT;
    while (threadCount() > threadsAtRest) {
        // More threads than at rest, and none of them a call thread: one of
        // the runtime's own has come. Counted after the look, when every
        // thread left was seen not to be a call thread.
        if (!threadNamed(CALL_THREAD_NAME)) {
            threadsAtRest = threadCount();
            return;
        }
        if (std::chrono::steady_clock::now() > deadline)
            invariantBroken("a call thread still runs after the unload");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) void zelkFuzzAnswer(void *out, size_t size)
{
    std::lock_guard<std::mutex> lock(answerMutex);
    const size_t taken = size < answerLeft ? size : answerLeft;
    std::memcpy(out, answerBytes, taken);
    std::memset(static_cast<uint8_t *>(out) + taken, 0, size - taken);
    answerBytes += taken;
    answerLeft -= taken;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietLogging();
    installPlugins();
    ServerOptions options;
    options.callGracePeriod = std::chrono::milliseconds(2000);
    core = new Core(wxFileName(homeDirectory() + "/zelkserver"), options); // lives for the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (threadsAtRest == 0)
        threadsAtRest = threadCount();
    const size_t posts = data[0] % 16;
    const size_t postBytes = std::min(size - 1, posts * POST_BYTES);
    FuzzInput in(data + 1, postBytes);
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        answerBytes = data + 1 + postBytes;
        answerLeft = size - 1 - postBytes;
    }

    core->LoadPlugins();
    core->OpenPlugins();
    core->deliverQueued(); // the modules report
    for (size_t post = 0; post < posts; ++post) {
        postDecoded(*core, in);
        core->deliverQueued();
    }
    // Call threads (IOCTL at load, Read for requests) answer at once; the
    // unload waits for them. What they posted meanwhile is delivered to no
    // one once the table is empty.
    core->ClosePlugins();
    core->UnloadPlugins();
    for (ReleasedFunction released : releasedFunctions)
        released();
    awaitCallThreadsEnded();
    core->deliverQueued();
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        answerLeft = 0;
    }
    if (core->residue().copiesLive != 0)
        invariantBroken("a payload copy was not freed");
    if (!core->forgetRequestsAndAdmissions() || !core->residue().none() || core->pluginHost().table().size() != 0)
        invariantBroken("the core is not back to the state of a new one");
    return 0;
}
