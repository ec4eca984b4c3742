// test_syslog.cpp - the syslog log target against the real syslog calls,
// which this program replaces to record what reaches them.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "app/server_app.h"
#include "app/syslog_target.h"
#include "support/test_support.h"

namespace {

struct SyslogLine {
    int priority;
    std::string format;
    std::string text;
    std::string ident; // what the ident pointer of the last openlog reads now
};

struct SyslogRecord {
    std::mutex mutex;
    const char *ident = nullptr;
    int options = -1;
    int facility = -1;
    int opens = 0;
    int closes = 0;
    std::vector<SyslogLine> lines;
} record;

std::vector<SyslogLine> lines()
{
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.lines;
}

// The lines written after the first `before` (what earlier tests left).
std::vector<SyslogLine> linesSince(std::size_t before)
{
    std::vector<SyslogLine> all = lines();
    all.erase(all.begin(), all.begin() + std::ptrdiff_t(std::min(before, all.size())));
    return all;
}

bool logged(const std::string &text)
{
    for (const SyslogLine &line : lines())
        if (line.text == text)
            return true;
    return false;
}

void recordLine(int priority, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(record.mutex);
    record.lines.push_back({priority, format, text, record.ident ? record.ident : "(none)"});
}

} // namespace

// The system logger's entry points, replaced for this program.
extern "C" {
void openlog(const char *ident, int options, int facility)
{
    std::lock_guard<std::mutex> lock(record.mutex);
    record.ident = ident;
    record.options = options;
    record.facility = facility;
    ++record.opens;
}

void closelog(void)
{
    std::lock_guard<std::mutex> lock(record.mutex);
    ++record.closes;
}

void vsyslog(int priority, const char *format, va_list args)
{
    recordLine(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    recordLine(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    recordLine(priority, format, args);
    va_end(args);
}
}

namespace {

TEST(SyslogTarget, OpensWithItsOwnCopyOfTheIdentityAndClosesWhenDestroyed)
{
    struct Case {
        const char *name;
        bool useDefault;
        const char *ident;
        const char *expected;
    } cases[] = {
        {"given identity", false, "zelkserver", "zelkserver"},
        {"null identity", false, nullptr, ""},
        {"default constructor", true, nullptr, "UNKNOWN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int closesBefore = record.closes;
        {
            // The caller's text is gone after construction.
            std::vector<char> callerText;
            if (c.ident != nullptr)
                callerText.assign(c.ident, c.ident + std::strlen(c.ident) + 1);
            auto target = c.useDefault ? std::make_unique<wxLogSyslog>()
                                       : std::make_unique<wxLogSyslog>(
                                             c.ident != nullptr ? callerText.data() : nullptr);
            std::fill(callerText.begin(), callerText.end(), 'X');
            EXPECT_EQ(record.options, LOG_PID | LOG_CONS);
            EXPECT_EQ(record.facility, LOG_DAEMON);
            target->LogTextAtLevel(wxLOG_Message, "hello");
            ASSERT_FALSE(lines().empty());
            EXPECT_EQ(lines().back().ident, c.expected);
            EXPECT_EQ(record.closes, closesBefore);
        }
        EXPECT_EQ(record.closes, closesBefore + 1);
    }
}

// Both of the framework's hooks (the record and the text at a level) write
// the text unchanged, as the argument of "%s", at the level's priority.
TEST(SyslogTarget, EveryLevelHasItsPriorityAndTextIsLiteral)
{
    const struct {
        wxLogLevel level;
        int priority;
    } table[] = {
        {wxLOG_FatalError, LOG_CRIT}, {wxLOG_Error, LOG_ERR},   {wxLOG_Warning, LOG_WARNING},
        {wxLOG_Message, LOG_INFO},    {wxLOG_Status, LOG_NOTICE}, {wxLOG_Info, LOG_INFO},
        {wxLOG_Debug, LOG_DEBUG},     {wxLOG_Trace, LOG_DEBUG},  {wxLOG_Progress, LOG_INFO},
        {wxLOG_User, LOG_INFO},       {wxLOG_User + 50, LOG_INFO},
    };
    wxLogSyslog target("zelkserver");
    const std::string text = "plugin 100%s%d%n.so";
    for (const auto &row : table) {
        SCOPED_TRACE(row.level);
        target.LogTextAtLevel(row.level, text);
        target.LogRecord(row.level, text, wxLogRecordInfo());
        const std::vector<SyslogLine> written = lines();
        ASSERT_GE(written.size(), 2u);
        for (size_t i = written.size() - 2; i < written.size(); ++i) {
            EXPECT_EQ(written[i].priority, row.priority);
            EXPECT_EQ(written[i].format, "%s");
            EXPECT_EQ(written[i].text, text);
        }
    }
}

// Through the framework's log calls, with the target active: no prefix, no
// time stamp; a system error carries the operating system's error.
TEST(SyslogTarget, FrameworkLogCallsArriveUnchanged)
{
    wxInitializer framework;
    const std::size_t before = lines().size();
    wxLogSyslog *target = new wxLogSyslog("zelkserver");
    delete wxLog::SetActiveTarget(target);
    wxLogError("Daemon returned %i", 1);
    wxLogWarning("Received signal %i but did nothing with it.", 1);
    wxLogMessage("%s", "50% done %s");
    errno = ENOENT;
    wxLogSysError("Could not create PID file");
    delete wxLog::SetActiveTarget(nullptr);

    const std::vector<SyslogLine> written = linesSince(before);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].priority, LOG_ERR);
    EXPECT_EQ(written[0].text, "Daemon returned 1");
    EXPECT_EQ(written[1].priority, LOG_WARNING);
    EXPECT_EQ(written[1].text, "Received signal 1 but did nothing with it.");
    EXPECT_EQ(written[2].priority, LOG_INFO);
    EXPECT_EQ(written[2].text, "50% done %s");
    EXPECT_EQ(written[3].priority, LOG_ERR);
    EXPECT_EQ(written[3].text.rfind("Could not create PID file (error 2: ", 0), 0u)
        << written[3].text;
}

// The framework holds back records of other threads until the main thread
// flushes; the server's main thread waits through its log pump, so a line
// logged on another thread is written while the main thread still waits.
TEST(SyslogTarget, LineFromAnotherThreadIsWrittenWhileTheMainThreadWaits)
{
    wxApp::SetInstance(new qsServerApp);
    wxInitializer framework;
    ASSERT_TRUE(framework.IsOk());
    qsServerApp &app = static_cast<qsServerApp &>(*wxApp::GetInstance());
    delete wxLog::SetActiveTarget(new wxLogSyslog("zelkserver"));

    int release[2];
    ASSERT_EQ(pipe(release), 0);
    bool onOtherThread = false;
    bool writtenWhileWaiting = false;
    std::thread worker([&] {
        onOtherThread = !wxThread::IsMain();
        wxLogWarning("from a worker thread");
        writtenWhileWaiting = waitUntil([] { return logged("from a worker thread"); });
        (void)write(release[1], "x", 1);
    });
    EXPECT_EQ(app.logPump().waitReadable(release[0]), 0);
    worker.join();
    close(release[0]);
    close(release[1]);
    EXPECT_TRUE(onOtherThread);
    EXPECT_TRUE(writtenWhileWaiting);
}

} // namespace
