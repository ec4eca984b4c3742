// test_bridge_conffile.cpp - the mqtt_bridge.conf the package ships: as
// shipped it gives every default, and each commented-out key line, taken in,
// is a line the bridge accepts with the default it claims.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "bridge_config.h"

namespace {

std::string shippedText()
{
    std::ifstream file(SHIPPED_BRIDGE_CONFIG);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A file of its own for one test, removed at the end.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const std::string &text)
    {
        char name[] = "/tmp/zelk-bridge-conf.XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            const ssize_t written = write(fd, text.data(), text.size());
            (void)written;
            close(fd);
        }
    }
    ~ScratchFile() { std::remove(path.c_str()); }
};

// The shipped text with every "#key value" line taken in; the CA file's
// example path is replaced by a file that exists.
std::string uncommented(const std::string &text, const std::string &caFile, std::set<std::string> &keys)
{
    static const std::regex keyLine("^#([a-z_]+) (.+)$");
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, keyLine)) {
            keys.insert(match[1]);
            line = match[1].str() + " " + (match[1] == "tls_ca" ? caFile : match[2].str());
        }
        out += line + "\n";
    }
    return out;
}

void expectDefaults(const BridgeConfig &config)
{
    const BridgeConfig defaults;
    EXPECT_EQ(config.host, defaults.host);
    EXPECT_EQ(config.port, defaults.port);
    EXPECT_EQ(config.prefix, defaults.prefix);
    EXPECT_EQ(config.qos, defaults.qos);
    EXPECT_EQ(config.queueLimit, defaults.queueLimit);
    EXPECT_EQ(config.keepalive, defaults.keepalive);
    EXPECT_EQ(config.statsInterval, defaults.statsInterval);
}

TEST(BridgeConffile, AsShippedEveryKeyIsCommentedOutAndTheDefaultsApply)
{
    const ScratchFile shipped(shippedText());
    const ConfigResult result = readBridgeConfig(shipped.path);
    ASSERT_TRUE(result.config) << result.error;
    expectDefaults(*result.config);
    EXPECT_EQ(result.config->name, defaultBridgeName());
    EXPECT_TRUE(result.config->username.empty());
    EXPECT_TRUE(result.config->tlsCa.empty());
}

TEST(BridgeConffile, EachCommentedKeyIsAcceptedWithTheDefaultItShows)
{
    const ScratchFile ca("a CA file\n");
    std::set<std::string> keys;
    const ScratchFile taken(uncommented(shippedText(), ca.path, keys));
    const std::set<std::string> everyKey{"host", "port", "prefix", "name", "username", "password",
                                         "tls_ca", "qos", "queue_limit", "keepalive", "stats_interval"};
    EXPECT_EQ(keys, everyKey);
    const ConfigResult result = readBridgeConfig(taken.path);
    ASSERT_TRUE(result.config) << result.error;
    expectDefaults(*result.config);
}

} // namespace
