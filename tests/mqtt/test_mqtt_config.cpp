// test_mqtt_config.cpp - the reader of mqtt_bridge.conf on its own: which
// lines and files it refuses, what its texts show, and what it takes.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_config.h"

namespace fs = std::filesystem;

namespace {

// A temporary directory, removed with everything in it.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/zelk-mqtt-config-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // Writes bytes (NULs included) to a file in it; its path.
    std::string file(const std::string &name, const std::string &bytes) const
    {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    const std::string &dir() const { return root; }

private:
    std::string root;
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Each bad line fails the read with its number and why; the value is shown
// only where it is plain text of a known key that names no secret.
TEST(MqttConfig, BadLineIsRefusedByNumberShowingNoSecretOrUnsafeValue)
{
    Scratch scratch;
    fs::create_directory(scratch.dir() + "/certs");
    const std::string certs = scratch.dir() + "/certs";
    struct Case {
        const char *what;
        std::string bytes;
        std::string said;   // the text after the file's path
        std::string hidden; // never in the text ("" for nothing to hide)
    } cases[] = {
        {"NUL inside a value", std::string("host 127.0.0.1\0.evil\n", 21),
         " line 1 \"host ...\": holds a NUL byte", ".evil"},
        {"NUL in a password", std::string("password hunter2\0x\n", 19),
         " line 1 \"password ...\": holds a NUL byte", "hunter2"},
        {"other control byte", "name red\x1b[31m\n", " line 1 \"name ...\": holds a control character",
         "red"},
        {"invalid UTF-8 value", "port 1884\nname caf\xC3\n",
         " line 2 \"name ...\": not valid UTF-8", "caf"},
        {"invalid UTF-8 key", "\xC3\x28 x\n", " line 1: not valid UTF-8", "\xC3"},
        {"over-long value", "name " + std::string(5000, 'x') + "\n",
         " line 1 \"name ...\": longer than 4096 bytes", "xxxx"},
        {"misspelled password key", "pasword hunter2\n", " line 1 \"pasword\": unknown key",
         "hunter2"},
        {"unknown key", "colour blue\n", " line 1 \"colour\": unknown key", "blue"},
        {"unknown secret-looking key", "# x\napi_token abc123\n",
         " line 2 \"api_token\": unknown key", "abc123"},
        {"key given twice", "port 1883\nhost example\nport 1884\n",
         " line 3 \"port 1884\": given twice, first on line 1", ""},
        {"password given twice", "password one-secret\npassword two-secret\n",
         " line 2 \"password ...\": given twice, first on line 1", "secret"},
        {"byte-order mark past line 1", "port 1884\n\xEF\xBB\xBFqos 0\n",
         " line 2 \"\xEF\xBB\xBFqos\": unknown key", ""},
        {"tls_ca naming a directory", "tls_ca " + certs + "\n",
         " line 1 \"tls_ca " + certs + "\": not a regular file", ""},
        {"tls_ca naming a device", "tls_ca /dev/zero\n",
         " line 1 \"tls_ca /dev/zero\": not a regular file", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.file("mqtt_bridge.conf", c.bytes);
        const ConfigResult read = readBridgeConfig(path);
        EXPECT_FALSE(read.config);
        EXPECT_EQ(read.error, path + c.said);
        if (!c.hidden.empty() && read.error.size() >= path.size()) {
            EXPECT_FALSE(contains(read.error.substr(path.size()), c.hidden)) << read.error;
        }
    }
}

// What only looks odd is read as meant.
TEST(MqttConfig, ByteOrderMarkLineEndsAndUtf8ValuesAreTaken)
{
    Scratch scratch;
    const std::string ca = scratch.file("ca.pem", "not parsed here\n");
    const std::string path = scratch.file(
        "mqtt_bridge.conf", "\xEF\xBB\xBFport 1884\r\n"
                            "name k\xC3\xBC" "che\r\n"
                            "password p\xC3\xA4ss word\n"
                            "tls_ca " + ca + "\n"
                            "host " + std::string(4096 - 5, 'h'));
    const ConfigResult read = readBridgeConfig(path);
    ASSERT_TRUE(read.config) << read.error;
    EXPECT_EQ(read.config->port, 1884);
    EXPECT_EQ(read.config->name, "k\xC3\xBC" "che");
    EXPECT_EQ(read.config->password, "p\xC3\xA4ss word");
    EXPECT_EQ(read.config->tlsCa, ca);
    EXPECT_EQ(read.config->host.size(), 4096u - 5);

    // No file at all: every default, named after the host.
    const ConfigResult none = readBridgeConfig(scratch.dir() + "/absent.conf");
    ASSERT_TRUE(none.config) << none.error;
    EXPECT_EQ(none.config->port, 1883);
    EXPECT_EQ(none.config->name, defaultBridgeName());
}

// Only a regular file of bounded size is read: a FIFO without a writer does
// not block the read, a link to an endless device is not followed into it.
TEST(MqttConfig, FileThatIsNotABoundedRegularFileIsRefusedAtOnce)
{
    // A read that blocks ends the test program instead of hanging it.
    alarm(30);
    Scratch scratch;
    const std::string fifo = scratch.dir() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zeros = scratch.dir() + "/zeros.conf";
    fs::create_symlink("/dev/zero", zeros);
    const std::string huge = scratch.file("huge.conf", std::string(64 * 1024 + 1, '#'));
    const std::string justFits = scratch.file("fits.conf", std::string(64 * 1024, '#'));
    struct Case {
        std::string path;
        std::string said; // after the path; empty: read
    } cases[] = {
        {fifo, ": cannot be read: not a regular file"},
        {zeros, ": cannot be read: not a regular file"},
        {scratch.dir(), ": cannot be read: not a regular file"},
        {huge, ": cannot be read: larger than 65536 bytes"},
        {justFits, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const ConfigResult read = readBridgeConfig(c.path);
        if (c.said.empty()) {
            EXPECT_TRUE(read.config) << read.error;
        } else {
            EXPECT_FALSE(read.config);
            EXPECT_EQ(read.error, c.path + c.said);
        }
    }
    alarm(0);
}

} // namespace
