// probe.cpp - the child's side: open one library, call Load and Unload, report each step.
#include "probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include "plugin_rules/load_rules.h"
#include "plugin_rules/plugin_description_text.h"
#include <zelkserver/plugin_health.h>
#include <zelkserver/plugin_log.h>
#include <zelkserver/plugin_sources.h>
#include <zelkserver/plugin_statistics.h>
#include "plugin_rules/statistics_copy.h"

namespace {

// The child's channel to the parent. The post function and zelkserver_log
// carry no context of their own, so they find it here; set once, in the
// child, before the library is opened.
struct Channel {
    int fd = -1;
    std::string token;
    std::atomic<uint64_t> posts{0};
};
Channel *currentChannel = nullptr;

void sendLine(const std::string &record)
{
    const std::string line = currentChannel->token + " " + record + "\n";
    // A full pipe blocks the writer until the parent reads; a parent gone
    // away ends the child with SIGPIPE, which is what it should do.
    const char *data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = write(currentChannel->fd, data, left);
        if (written <= 0)
            _exit(127);
        data += written;
        left -= std::size_t(written);
    }
}

// Records a post without a bus: every post is accepted and counted.
int32_t countPost(const Message *, PostResult *result)
{
    currentChannel->posts.fetch_add(1, std::memory_order_relaxed);
    if (result != nullptr)
        result->status = POST_OK;
    return 0;
}

// A crash must end the child by its signal so the parent can name it; a
// sanitizer runtime would otherwise turn it into an ordinary exit.
void defaultCrashSignals()
{
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
        std::signal(signal, SIG_DFL);
}

} // namespace

// Sanitizer builds of the tool: a sanitizer runtime keeps its own crash
// handler unless told to let the program set one, and the child needs the
// default action back (above).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    return "allow_user_segv_handler=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options()
{
    return "allow_user_segv_handler=1";
}
#endif

namespace {

std::string hex(const void *bytes, std::size_t size)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<const unsigned char *>(bytes)[i]);
        text += pair;
    }
    return text;
}

uint32_t randomWord()
{
    uint32_t word = 0;
    if (getrandom(&word, sizeof word, 0) != ssize_t(sizeof word))
        word = uint32_t(std::random_device()());
    return word;
}

// Moves the channel to a descriptor of a random number, so that a library
// writing to the descriptor the tool would have used hits nothing.
int hideChannel(int fd)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return fd;
    const rlim_t low = 64;
    const rlim_t high = std::min<rlim_t>(limit.rlim_cur, 65536);
    if (high <= low)
        return fd;
    const int hidden = fcntl(fd, F_DUPFD_CLOEXEC, int(low + randomWord() % (high - low)));
    if (hidden < 0)
        return fd;
    close(fd);
    return hidden;
}

// The library gets standard input, output and error and nothing else the
// tool was given: no pipe of whoever started the tool to write into.
void closeOtherDescriptors(int channel)
{
    if (channel > 3)
        close_range(3, unsigned(channel) - 1, 0);
    close_range(unsigned(channel) + 1, ~0u, 0);
}

[[noreturn]] void finish()
{
    sendLine(RECORD_DONE);
    _exit(0);
}

void enter(const char *stage)
{
    sendLine(std::string(RECORD_ENTER) + " " + stage);
}

} // namespace

std::string newChannelToken()
{
    char digits[9];
    std::string token;
    for (int word = 0; word < 4; ++word) {
        std::snprintf(digits, sizeof digits, "%08x", unsigned(randomWord()));
        token += digits;
    }
    return token;
}

// The inspection tool's own zelkserver_log: a plugin that uses it loads here
// as it does in the server, and its lines are reported with the library.
extern "C" __attribute__((visibility("default"))) void zelkserver_log(uint32_t pluginId, int level,
                                                                      const char *format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    for (char *c = text; *c != '\0'; ++c)
        if (*c == '\n' || *c == '\r')
            *c = ' ';
    if (currentChannel == nullptr) {
        std::fprintf(stderr, "plugin 0x%08X: %s\n", unsigned(pluginId), text);
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%s %d %u ", RECORD_LOG, level, unsigned(pluginId));
    sendLine(head + std::string(text));
}

// The inspection tool's statistics calls: a plugin that uses them loads here
// as it does in the server. There is no bus here: the snapshot is empty (no
// plugin rows, every counter 0) and the unattributed row is the only row.
extern "C" __attribute__((visibility("default"))) int32_t zelkserver_statistics(ZelkStatistics *out)
{
    if (out == nullptr || out->size < STATISTICS_SIZE_WORDS)
        return -1;
    copyStatisticsBlock(zelk_statistics_block(), out);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t zelkserver_plugin_statistics(uint32_t index,
                                                                                      ZelkPluginStatistics *out)
{
    if (out == nullptr || out->size < STATISTICS_SIZE_WORDS || index != 0)
        return -1;
    copyStatisticsBlock(zelk_plugin_statistics_block(), out);
    return 0;
}

// The inspection tool's health call: a plugin that uses it loads here as it
// does in the server, and each statement is reported with the library as an
// info line of the plugin ("health failed: disk full").
extern "C" __attribute__((visibility("default"))) void zelkserver_plugin_health(uint32_t pluginId, int state,
                                                                               const char *reason)
{
    const char *name = state == ZELK_HEALTH_OK ? "ok" : state == ZELK_HEALTH_DEGRADED ? "degraded" : "failed";
    if (reason == nullptr || *reason == '\0')
        zelkserver_log(pluginId, ZELK_LOG_INFO, "health %s", name);
    else
        zelkserver_log(pluginId, ZELK_LOG_INFO, "health %s: %.*s", name, ZELK_HEALTH_REASON_BYTES - 1, reason);
}

// The inspection tool's source registration: a plugin that registers its
// cameras loads here as it does in the server; each registration is
// reported with the library and gets an ID of the range the server uses.
extern "C" __attribute__((visibility("default"))) uint32_t zelkserver_register_source(uint32_t pluginId,
                                                                                     const char *name)
{
    static std::atomic<uint32_t> next{ZELK_SOURCE_ID_FIRST};
    if (name == nullptr || *name == '\0')
        return 0;
    const uint32_t id = next++;
    zelkserver_log(pluginId, ZELK_LOG_INFO, "source \"%.63s\" ID 0x%08X", name, id);
    return id;
}

// No source has counted anything in the tool.
extern "C" __attribute__((visibility("default"))) int32_t zelkserver_source_statistics(uint32_t, ZelkPluginStatistics *)
{
    return -1;
}

// No plugin is quarantined in a server without traffic.
extern "C" __attribute__((visibility("default"))) int32_t zelkserver_quarantined_plugin(uint32_t, ZelkQuarantinedPlugin *)
{
    return -1;
}

namespace {

// The description as a record: each text in hex, "-" for an empty one.
void sendDescription(void *library)
{
    const PluginDescriptionText text = describedBy(dlsym(library, ZELK_PLUGIN_DESCRIPTION_SYMBOL));
    if (!text.present)
        return;
    std::string record = RECORD_DESCRIPTION;
    for (const std::string *field : {&text.name, &text.version, &text.summary, &text.licence, &text.url})
        record += " " + (field->empty() ? std::string("-") : hex(field->data(), field->size()));
    sendLine(record);
}

} // namespace

void runProbe(const std::string &path, const std::string &workingDirectory, int fd, const std::string &token)
{
    // Checked by the tool before; the child only ends if it went away since.
    if (chdir(workingDirectory.c_str()) != 0)
        _exit(126);
    static Channel channel;
    channel.fd = hideChannel(fd);
    channel.token = token;
    closeOtherDescriptors(channel.fd);
    currentChannel = &channel;
    // What the plugin prints goes to standard error, never into the tool's
    // own output (which may be JSON for a script).
    dup2(STDERR_FILENO, STDOUT_FILENO);
    defaultCrashSignals();

    enter(STAGE_OPEN);
    // As the server opens a plugin: the path as given, every symbol resolved
    // at once (so an undefined one fails here), local.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = dlerror();
        sendLine(std::string(RECORD_OPEN_FAILED) + " " + (reason != nullptr ? reason : "unknown"));
        finish();
    }
    void *entryPoints[ENTRY_POINT_COUNT] = {};
    std::string found = RECORD_EXPORTS;
    for (int entry = 0; entry < ENTRY_POINT_COUNT; ++entry) {
        entryPoints[entry] = dlsym(library, ENTRY_POINT_NAMES[entry]);
        if (entryPoints[entry] != nullptr)
            found += std::string(" ") + ENTRY_POINT_NAMES[entry];
    }
    sendLine(found);
    sendDescription(library);
    if (entryPoints[ENTRY_LOAD] == nullptr)
        finish();

    LoadContext context{sizeof(LoadContext), LOAD_CONTEXT_VERSION, &channel, &countPost};
    PluginInfo info{};
    info.size = sizeof(PluginInfo);
    info.version = PLUGIN_BLOCK_VERSION;
    enter(ENTRY_POINT_NAMES[ENTRY_LOAD]);
    const auto before = std::chrono::steady_clock::now();
    const int32_t result = reinterpret_cast<LoadFunction>(entryPoints[ENTRY_LOAD])(&context, &info);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
    const uint64_t loadPosts = channel.posts.load();
    sendLine(std::string(RECORD_LOAD) + " " + std::to_string(result) + " " + std::to_string(micros) + " " +
             std::to_string(loadPosts) + " " + hex(&info, sizeof info));

    // A plugin whose Load failed never gets another call from the server.
    if (!loadSucceeded(result, info) || entryPoints[ENTRY_UNLOAD] == nullptr)
        finish();
    UnloadRequest request{sizeof(UnloadRequest), PLUGIN_BLOCK_VERSION};
    UnloadResponse response{sizeof(UnloadResponse), PLUGIN_BLOCK_VERSION, 0};
    enter(ENTRY_POINT_NAMES[ENTRY_UNLOAD]);
    const int32_t unloadResult = reinterpret_cast<UnloadFunction>(entryPoints[ENTRY_UNLOAD])(&request, &response);
    sendLine(std::string(RECORD_UNLOAD) + " " + std::to_string(unloadResult) + " " +
             std::to_string(channel.posts.load() - loadPosts));
    finish();
}
