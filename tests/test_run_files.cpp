// test_run_files.cpp - the pid file's claim (a stale file rewritten whole, a
// hard-linked one refused) and the signal set (every kind that arrives is
// taken, repeats merge), each on its own, in this process.
#include <cerrno>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/pid_file.h"
#include "app/server_signals.h"
#include "support/test_support.h"

namespace {

std::string ownPid()
{
    return std::to_string(long(getpid())) + "\n";
}

// A stale file is rewritten whole: a longer text once left its tail behind
// the new pid ("4242\n" over "123456789\n" read "4242\n789\n").
TEST(PidFile, AStaleFileIsRewrittenWholeAndKeptAsItWas)
{
    TestHome home;
    const std::string path = home.path() + "/zelk.pid";
    for (const std::string &stale : {std::string("1234567890123\n"), std::string("garbage left by someone else\n"),
                                     std::string("7\n")}) {
        SCOPED_TRACE(stale);
        std::ofstream(path) << stale;
        PidFileLock lock;
        ASSERT_EQ(lock.claim(path), PidFileLock::CLAIMED);
        EXPECT_TRUE(lock.tookOverStaleFile());
        EXPECT_EQ(lock.staleText(), stale);
        EXPECT_EQ(readFile(path), ownPid());
    }
}

// A pid file that has another name too would have the other file's
// contents replaced: refused like a symbolic link, the other file untouched.
TEST(PidFile, AHardLinkedFileIsRefusedAndLeftUntouched)
{
    TestHome home;
    const std::string other = home.path() + "/secret";
    const std::string path = home.path() + "/zelk.pid";
    std::ofstream(other) << "secret:line\n";
    ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
    PidFileLock lock;
    errno = 0;
    EXPECT_EQ(lock.claim(path), PidFileLock::FAILED);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(readFile(other), "secret:line\n");

    ASSERT_EQ(unlink(other.c_str()), 0); // one name left: an ordinary stale file
    PidFileLock again;
    EXPECT_EQ(again.claim(path), PidFileLock::CLAIMED);
    EXPECT_EQ(readFile(path), ownPid());
}

bool readable(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

// Two kinds back to back are both taken (a second pending signal was once
// lost), in the order the set names them; repeats of a kind merge; nothing
// is left pending after a take.
TEST(ServerSignalSet, EveryKindThatArrivesIsTakenOnceRepeatsMerged)
{
    struct Case {
        std::vector<int> raised;
        std::vector<int> taken;
    } cases[] = {
        {{SIGHUP, SIGUSR1}, {SIGHUP, SIGUSR1}},
        {{SIGUSR1, SIGHUP}, {SIGHUP, SIGUSR1}},
        {{SIGUSR1, SIGUSR1, SIGUSR1}, {SIGUSR1}},
        {{SIGHUP, SIGUSR1, SIGTERM, SIGHUP}, {SIGTERM, SIGHUP, SIGUSR1}},
        {{SIGQUIT, SIGINT}, {SIGINT, SIGQUIT}},
    };
    ServerSignals signals(SERVICE_SIGNALS);
    ASSERT_TRUE(signals.installed());
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.raised));
        EXPECT_FALSE(readable(signals.fd()));
        for (int signal : c.raised)
            ASSERT_EQ(raise(signal), 0);
        EXPECT_TRUE(readable(signals.fd()));
        EXPECT_EQ(signals.takePending(), c.taken);
        EXPECT_FALSE(readable(signals.fd()));
        EXPECT_TRUE(signals.takePending().empty());
    }
}

} // namespace
