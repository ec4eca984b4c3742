// test_support.cpp - temporary server home, fixture handles, log capture.
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Gives core tests a throwaway server directory, handles into loaded fixture copies, a recording
// log target, and polling and message helpers. TestHome writes a plugin copy with its config, and
// FixturePlugin then opens that same path to read recorded calls or drive the copy. The working
// directory and the active log target belong to the whole process, so overlapping homes or
// captures must end in reverse order for each to restore the right predecessor.
TestHome::TestHome()
{
    char pattern[] = "/tmp/zelktest-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directory(pluginsDir());
    previousDirectory = fs::current_path().string();
    fs::current_path(root);
}

// Leaves the directory before deleting it; the error_code overloads keep a failed cleanup from
// throwing out of the destructor.
TestHome::~TestHome()
{
    std::error_code ignored;
    fs::current_path(previousDirectory, ignored);
    fs::remove_all(root, ignored);
}

wxFileName TestHome::exeFileName() const
{
    return wxFileName(wxString(root + "/zelkserver"));
}

namespace {
// The call counter every fixture copy loaded into this process shares.
std::atomic<uint64_t> fixtureCallSequence{0};
} // namespace

std::string TestHome::addFixture(const std::string &name, const std::string &config)
{
    const std::string target = pluginsDir() + "/" + name;
    fs::copy_file(FIXTURE_PLUGIN_PATH, target, fs::copy_options::overwrite_existing);
    std::ostringstream shared;
    shared << "\ncallSequenceAt 0x" << std::hex << reinterpret_cast<uintptr_t>(&fixtureCallSequence) << std::dec
           << "\ncallSequencePid " << getpid() << "\n";
    writeFile("plugins/" + name + ".cfg", config + shared.str());
    return target;
}

void TestHome::writeFile(const std::string &relative, const std::string &text) const
{
    std::ofstream out(root + "/" + relative, std::ios::binary | std::ios::trunc);
    out << text;
}

FixturePlugin::FixturePlugin(const std::string &path, bool preload)
{
    // Without preload, RTLD_NOLOAD yields a handle only if the library is already loaded, else
    // null. The function pointers then stay null too: calls() returns an empty list, but setHook,
    // post, releaseReads and id need attached() to be true.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (preload ? 0 : RTLD_NOLOAD));
    if (handle == nullptr)
        return;
    callCount = reinterpret_cast<FixtureCallCountFn>(dlsym(handle, "fixture_call_count"));
    getCall = reinterpret_cast<FixtureGetCallFn>(dlsym(handle, "fixture_get_call"));
    setHookFn = reinterpret_cast<FixtureSetHookFn>(dlsym(handle, "fixture_set_hook"));
    postFn = reinterpret_cast<FixturePostFn>(dlsym(handle, "fixture_post"));
    releaseReadsFn = reinterpret_cast<FixtureReleaseReadsFn>(dlsym(handle, "fixture_release_reads"));
    idFn = reinterpret_cast<FixtureIdFn>(dlsym(handle, "fixture_id"));
}

FixturePlugin::~FixturePlugin()
{
    if (handle != nullptr)
        dlclose(handle);
}

std::vector<FixtureCall> FixturePlugin::calls() const
{
    std::vector<FixtureCall> all;
    if (handle == nullptr)
        return all;
    const int count = callCount();
    all.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        getCall(i, &all[size_t(i)]);
    return all;
}

std::vector<FixtureCall> FixturePlugin::callsTo(int entry) const
{
    std::vector<FixtureCall> some;
    for (const FixtureCall &call : calls())
        if (call.entry == entry)
            some.push_back(call);
    return some;
}

void FixturePlugin::setHook(int entry, FixtureHook hook, void *user)
{
    setHookFn(entry, hook, user);
}

PostResult FixturePlugin::post(const Message &message)
{
    PostResult result = makeResult();
    postFn(&message, &result);
    return result;
}

void FixturePlugin::releaseReads()
{
    releaseReadsFn();
}

uint32_t FixturePlugin::id() const
{
    return idFn();
}

LogCapture::LogCapture() : previous(wxLog::SetActiveTarget(this)) {}

LogCapture::~LogCapture()
{
    wxLog::SetActiveTarget(previous);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString &text, const wxLogRecordInfo &)
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(level, std::string(text.mb_str()));
}

std::vector<std::pair<wxLogLevel, std::string>> LogCapture::records() const
{
    // Flushing passes records that wxLog buffered from other threads to DoLogRecord, which takes
    // this same mutex, so it has to come before the lock.
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

bool LogCapture::contains(wxLogLevel level, const std::string &text) const
{
    for (const auto &[recordLevel, recordText] : records())
        if (recordLevel == level && recordText == text)
            return true;
    return false;
}

std::vector<std::pair<wxLogLevel, std::string>> LogCapture::problems() const
{
    std::vector<std::pair<wxLogLevel, std::string>> found;
    // wxLog levels grow less severe as their numbers rise, so the comparison takes in fatal
    // errors, errors and warnings.
    for (const auto &record : records())
        if (record.first <= wxLOG_Warning)
            found.push_back(record);
    return found;
}

bool LogCapture::mentions(wxLogLevel level, const std::string &text) const
{
    for (const auto &[recordLevel, recordText] : records())
        if (recordLevel == level && recordText.find(text) != std::string::npos)
            return true;
    return false;
}

Message makeMessage(uint32_t sourceId, uint32_t flags, uint32_t type, const void *payload,
                    uint32_t payloadSize, uint32_t requestId)
{
    Message message = blankMessage(sourceId, flags, type);
    // Only the pointer is stored here, so the payload must stay valid for as long as the message
    // is used.
    message.payload = const_cast<void *>(payload);
    message.payloadSize = payloadSize;
    message.requestId = requestId;
    return message;
}

PostResult makeResult()
{
    return PostResult{sizeof(PostResult), POST_RESULT_VERSION, 12345};
}

// Tests cond before the deadline, so it runs at least once even with timeoutMs 0, and a condition
// that turns true during the last sleep still counts.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quarantineRecord(const std::string &record, const std::string &pluginPath)
{
    struct stat file {};
    if (::stat(pluginPath.c_str(), &file) != 0)
        throw std::runtime_error("no plugin file " + pluginPath);
    const int64_t mtimeNs = int64_t(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec;
    return record + " " + std::to_string(file.st_size) + " " + std::to_string(mtimeNs) + " " +
           std::filesystem::path(pluginPath).filename().string() + "\n";
}

uint32_t wordAt(const uint8_t *block, size_t offset)
{
    uint32_t word;
    // memcpy allows an unaligned offset. The word is read in host byte order, and the caller must
    // keep all four bytes inside the block.
    std::memcpy(&word, block + offset, sizeof word);
    return word;
}

bool requestNotices(const std::string &serverDir, int count, const std::string &tag)
{
    namespace fs = std::filesystem;
    const std::string request = serverDir + "/notice_poster.request";
    const std::string done = serverDir + "/notice_poster.done";
    std::error_code ignored;
    // A done file left by an earlier request would end the wait below at once.
    fs::remove(done, ignored);
    // The temporary stream is closed at the end of this statement, so the rename makes a
    // completely written file appear under the request name in one step.
    std::ofstream(request + ".tmp") << count << " " << tag << "\n";
    fs::rename(request + ".tmp", request);
    return waitUntil([&] { return fs::exists(done); }, 10000);
}
