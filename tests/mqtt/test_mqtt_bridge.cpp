// test_mqtt_bridge.cpp - the MQTT bridge in the real server against a real
// mosquitto: retained state, the last will, outages of the broker, several
// servers on one broker and a bad configuration.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mqtt/mqtt_harness.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

// Never appears in any log line, whatever happens.
const char SECRET[] = "s3cret-never-logged";

#define REQUIRE_BROKER()                                                                   \
    do {                                                                                   \
        if (access(BROKER_PROGRAM, X_OK) != 0)                                             \
            GTEST_SKIP() << BROKER_PROGRAM << " is not installed (scripts/install-deps)"; \
    } while (0)

#define REQUIRE_OPENSSL()                                                                  \
    do {                                                                                   \
        if (std::system("command -v openssl >/dev/null 2>&1") != 0)                        \
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)"; \
    } while (0)

// A PrivateNames needs root (a mount namespace) and a free port 53.
#define REQUIRE_PRIVATE_NAMES(names)                                                       \
    do {                                                                                   \
        if (!(names).unavailable().empty())                                                \
            GTEST_SKIP() << "no private name service: " << (names).unavailable();          \
    } while (0)

std::string configFor(const TestBroker &broker, const std::string &name,
                      const std::string &more = std::string())
{
    return "# bridge under test\n"
           "port " + std::to_string(broker.port()) + "\n"
           "name " + name + "\n"
           "stats_interval 1\n" + more;
}

std::string topicOf(const std::string &name, const std::string &leaf)
{
    return "zelk/" + name + "/" + leaf;
}

// What a subscriber that arrives now is told about topic: its retained value.
std::optional<Received> retainedNow(const TestBroker &broker, const std::string &topic,
                                    const std::string &payloadPart)
{
    Watcher late(broker.port(), topic);
    if (!late.ready())
        return std::nullopt;
    return late.waitFor(topic, payloadPart);
}

std::string lastPayload(const Watcher &watcher, const std::string &topic)
{
    const std::optional<Received> last = watcher.latest(topic);
    return last ? last->payload : "nothing on " + topic;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The events received, each once, and how many arrived again (same seq).
std::vector<json> eventsOf(const Watcher &watcher, const std::string &name,
                           size_t *duplicates = nullptr)
{
    std::vector<json> events;
    std::set<uint64_t> seen;
    size_t repeated = 0;
    for (const Received &message : watcher.received()) {
        if (message.topic != topicOf(name, "events"))
            continue;
        json event = json::parse(message.payload);
        if (seen.insert(event["seq"].get<uint64_t>()).second)
            events.push_back(std::move(event));
        else
            ++repeated;
    }
    if (duplicates != nullptr)
        *duplicates = repeated;
    return events;
}

std::string seqList(const std::vector<json> &events)
{
    std::string list;
    for (const json &event : events)
        list += std::to_string(event["seq"].get<uint64_t>()) + " ";
    return list;
}

// Online, modules and memory retained while it runs; offline once it stopped.
TEST(MqttBridge, PublishesRetainedStateWhileRunningAndOfflineAtStop)
{
    REQUIRE_BROKER();
    struct Case {
        const char *name;
        const char *coreXml; // nullptr: none, the setting defaults to enabled
        bool throttlingEnabled;
    } cases[] = {
        {"no core.xml", nullptr, true},
        {"throttling switched off", "<?xml ?><Zelk><Memory Throttling=\"0\" /></Zelk>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBroker broker;
        ASSERT_TRUE(broker.start()) << broker.log();
        BridgeServer server(configFor(broker, "solo"));
        if (c.coreXml != nullptr)
            std::ofstream(server.dir() + "/core.xml") << c.coreXml;
        ASSERT_TRUE(server.start()) << server.err();
        {
            Watcher watcher(broker.port(), "zelk/solo/#");
            ASSERT_TRUE(watcher.ready());
            ASSERT_TRUE(watcher.waitFor(topicOf("solo", "available"), "online")) << server.err();
            ASSERT_TRUE(watcher.waitFor(topicOf("solo", "modules"), "notice_poster.so"));
            const std::string setting =
                std::string("\"throttling_enabled\":") + (c.throttlingEnabled ? "true" : "false");
            // With throttling on, the state document follows the setting.
            const std::string memoryNow = c.throttlingEnabled ? "\"low_memory\":false" : setting;
            ASSERT_TRUE(watcher.waitFor(topicOf("solo", "memory"), memoryNow))
                << lastPayload(watcher, topicOf("solo", "memory"));

            // What a subscriber arriving now is told: the retained values.
            const std::optional<Received> available =
                retainedNow(broker, topicOf("solo", "available"), "online");
            ASSERT_TRUE(available);
            EXPECT_EQ(available->payload, "online");
            EXPECT_TRUE(available->retained);

            const std::optional<Received> modules =
                retainedNow(broker, topicOf("solo", "modules"), "notice_poster.so");
            ASSERT_TRUE(modules);
            EXPECT_TRUE(modules->retained);
            const json report = json::parse(modules->payload);
            EXPECT_EQ(report["core"]["version"], "4.7.7.29689");
            EXPECT_EQ(report["core"]["file"], "zelkserver");
            EXPECT_EQ(report["core"]["id"], 0x80000000u);
            std::set<std::string> files;
            for (const json &plugin : report["plugins"]) {
                files.insert(plugin["file"].get<std::string>());
                EXPECT_EQ(plugin["opened"], true);
                EXPECT_EQ(plugin["open_code"], 0);
                EXPECT_TRUE(plugin["load_time_ms"].is_number());
                EXPECT_TRUE(plugin["open_time_ms"].is_number());
                // The bridge describes itself; the notice poster does not.
                if (plugin["file"] == "mqtt_bridge.so")
                    EXPECT_EQ(plugin["description"]["name"], "MQTT bridge") << plugin;
                else
                    EXPECT_TRUE(plugin["description"].is_null()) << plugin;
            }
            EXPECT_EQ(files, (std::set<std::string>{"mqtt_bridge.so", "notice_poster.so"}));
            EXPECT_EQ(report["quarantined"], json::array());

            // The server's readiness and each plugin's health, retained.
            ASSERT_TRUE(watcher.waitFor(topicOf("solo", "state"), "\"ready\":true"))
                << lastPayload(watcher, topicOf("solo", "state"));
            const std::optional<Received> state =
                retainedNow(broker, topicOf("solo", "state"), "\"ready\":true");
            ASSERT_TRUE(state);
            EXPECT_TRUE(state->retained);
            const json readiness = json::parse(state->payload);
            EXPECT_EQ(readiness["reasons"], json::array());
            EXPECT_EQ(readiness["plugins"]["mqtt_bridge.so"]["state"], "ok") << readiness;
            EXPECT_EQ(readiness["plugins"]["notice_poster.so"]["state"], "ok") << readiness;

            const std::optional<Received> memory =
                retainedNow(broker, topicOf("solo", "memory"), setting);
            ASSERT_TRUE(memory);
            EXPECT_TRUE(memory->retained);
            const json picture = json::parse(memory->payload);
            if (c.throttlingEnabled) {
                EXPECT_EQ(picture["low_memory"], false);
                EXPECT_TRUE(picture["time"].is_number());
            } else {
                // No state document is posted while throttling is off.
                EXPECT_TRUE(picture["low_memory"].is_null());
            }

            const std::optional<Received> stats =
                watcher.waitFor(topicOf("solo", "stats"), "\"ioctl\":2");
            ASSERT_TRUE(stats) << lastPayload(watcher, topicOf("solo", "stats"));
            const json figures = json::parse(stats->payload);
            EXPECT_EQ(figures["dropped"], 0);
            EXPECT_EQ(figures["reconnects"], 0);
            EXPECT_EQ(figures["connected"], true);
            // The server's own counters beside the bridge's, by the counter
            // table's names, and a row per plugin and the unattributed one.
            const json &core = figures["core"];
            // The modules report at least, posted before the core's first sample.
            EXPECT_GE(core["queued_messages"].get<uint64_t>(), 1u) << figures;
            EXPECT_GE(core["queued_messages"].get<uint64_t>(), core["delivered_messages"].get<uint64_t>()) << figures;
            EXPECT_GE(core["posted_messages"]["sourced"].get<uint64_t>(), core["queued_messages"].get<uint64_t>())
                << figures;
            EXPECT_TRUE(core["payload_copied_bytes"].is_number()) << figures;
            // The server's own lines by level ("Successfully started" at least).
            EXPECT_GE(core["log_lines"]["info"].get<uint64_t>(), 1u) << figures;
            std::set<std::string> rows;
            for (const json &row : figures["core_plugins"])
                rows.insert(row["file"].get<std::string>());
            EXPECT_EQ(rows, (std::set<std::string>{"", "mqtt_bridge.so", "notice_poster.so"}));
        }
        Watcher farewell(broker.port(), "zelk/solo/#");
        ASSERT_TRUE(farewell.ready());
        EXPECT_EQ(server.stop(), 0) << server.err();
        const std::optional<Received> offline =
            retainedNow(broker, topicOf("solo", "available"), "offline");
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->payload, "offline");
        EXPECT_TRUE(offline->retained);
        // The stats kept on the broker say the bridge is gone, and said it
        // before `offline`.
        const std::optional<Received> lastStats =
            retainedNow(broker, topicOf("solo", "stats"), "\"connected\":false");
        ASSERT_TRUE(lastStats) << lastPayload(farewell, topicOf("solo", "stats"));
        ASSERT_TRUE(farewell.waitFor(topicOf("solo", "available"), "offline"));
        const std::vector<Received> told = farewell.received();
        const auto said = [&](const std::string &leaf, const std::string &part) {
            return std::find_if(told.begin(), told.end(), [&](const Received &message) {
                return message.topic == topicOf("solo", leaf) && !message.retained &&
                       contains(message.payload, part);
            });
        };
        EXPECT_LT(said("stats", "\"connected\":false"), said("available", "offline"));
        EXPECT_TRUE(contains(server.err(), "connected to broker 127.0.0.1:")) << server.err();
    }
}

// A server that dies without a goodbye is shown offline by its last will.
TEST(MqttBridge, KilledServerIsShownOfflineByTheLastWill)
{
    REQUIRE_BROKER();
    TestBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server(configFor(broker, "doomed"));
    ASSERT_TRUE(server.start()) << server.err();
    Watcher watcher(broker.port(), topicOf("doomed", "available"));
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(watcher.waitFor(topicOf("doomed", "available"), "online")) << server.err();

    ASSERT_EQ(kill(server.process().pid(), SIGKILL), 0);
    EXPECT_TRUE(watcher.waitFor(topicOf("doomed", "available"), "offline"));
    const std::optional<Received> shown =
        retainedNow(broker, topicOf("doomed", "available"), "offline");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->retained);
}

// The broker goes away while notices are posted and comes back: the bridge
// reconnects, republishes its retained topics and delivers what it kept, in
// order; beyond queue_limit the oldest are dropped and counted. A broker that
// freezes first takes events without acknowledging them: those are sent again
// after the reconnect, ahead of the ones that waited.
TEST(MqttBridge, BrokerOutageKeepsEventsInOrderUpToTheQueueLimit)
{
    REQUIRE_BROKER();
    struct Case {
        const char *name;
        int queueLimit;
        int posted;
        bool freezeFirst; // else stopped before the notices are posted
    } cases[] = {
        {"below the limit", 500, 120, false},
        {"above the limit", 25, 60, false},
        {"frozen with events in flight", 500, 120, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "outage";
        TestBroker broker;
        ASSERT_TRUE(broker.start()) << broker.log();
        BridgeServer server(configFor(broker, name,
                                      "username bridge\npassword " + std::string(SECRET) +
                                          "\nqueue_limit " + std::to_string(c.queueLimit) +
                                          "\n"));
        ASSERT_TRUE(server.start()) << server.err();
        {
            Watcher before(broker.port(), topicOf(name, "available"));
            ASSERT_TRUE(before.ready());
            ASSERT_TRUE(before.waitFor(topicOf(name, "available"), "online")) << server.err();
        }
        if (c.freezeFirst) {
            broker.freeze();
            ASSERT_TRUE(server.postNotices(c.posted, "away"));
            broker.kill();
        } else {
            ASSERT_TRUE(broker.stop());
        }
        ASSERT_TRUE(waitUntil([&] { return contains(server.err(), "lost broker"); }))
            << server.err();
        if (!c.freezeFirst) {
            ASSERT_TRUE(server.postNotices(c.posted, "away"));
        }

        // The broker returns letting in only the watcher, so that it listens
        // before the bridge is let in too.
        ASSERT_TRUE(broker.addUser("watcher", "watcher-pass"));
        ASSERT_TRUE(broker.start("allow_anonymous false\npassword_file " + broker.dir() +
                                 "/password.txt\n"))
            << broker.log();
        Watcher after(broker.port(), "zelk/" + name + "/#", "watcher", "watcher-pass");
        ASSERT_TRUE(after.ready()) << broker.log();
        ASSERT_TRUE(broker.addUser("bridge", SECRET));
        broker.reload();

        const int kept = std::min(c.queueLimit, c.posted);
        ASSERT_TRUE(waitUntil([&] { return int(eventsOf(after, name).size()) >= kept; }, 60000))
            << eventsOf(after, name).size() << " events\n" << server.err();
        // The broker kept no retained value across its restart: these were
        // published again on the new connection.
        const std::optional<Received> online = after.waitFor(topicOf(name, "available"), "online");
        ASSERT_TRUE(online);
        EXPECT_EQ(online->payload, "online");
        EXPECT_TRUE(after.waitFor(topicOf(name, "modules"), "mqtt_bridge.so"));
        EXPECT_TRUE(after.waitFor(topicOf(name, "memory"), "throttling_enabled"));
        const std::optional<Received> stats =
            after.waitFor(topicOf(name, "stats"), "\"reconnects\":1");
        ASSERT_TRUE(stats);
        EXPECT_EQ(json::parse(stats->payload)["dropped"], c.posted - kept);

        size_t duplicates = 0;
        const std::vector<json> events = eventsOf(after, name, &duplicates);
        ASSERT_EQ(int(events.size()), kept) << seqList(events);
        // Each event in flight at the break was handed over once and is sent
        // again once by libmosquitto, to a broker that never read it.
        EXPECT_EQ(duplicates, 0u);
        for (int i = 0; i < kept; ++i) {
            const int number = c.posted - kept + 1 + i; // the newest ones survive
            EXPECT_EQ(events[size_t(i)]["text"], "away " + std::to_string(number)) << i;
            EXPECT_EQ(events[size_t(i)]["kind"], "text");
            EXPECT_TRUE(events[size_t(i)]["time"].is_number());
            if (i > 0) {
                EXPECT_EQ(events[size_t(i)]["seq"], events[size_t(i) - 1]["seq"].get<int>() + 1);
            }
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
        const std::string log = server.err();
        EXPECT_EQ(occurrences(log, "event queue full"), c.posted > c.queueLimit ? 1u : 0u) << log;
        EXPECT_FALSE(contains(log, SECRET)) << log;
    }
}

// No broker at start: the server starts as usual, the bridge says so once and
// connects when the broker comes; a broker gone again does not hold up stop.
// A reload (SIGHUP) with a new broker in mqtt_bridge.conf: the bridge says
// offline on the old broker, connects to the new one and republishes the
// core's documents there; a faulty file keeps the bridge where it is and
// names the file and line.
TEST(MqttBridge, ReloadMovesToANewBrokerOrKeepsTheOldOnAFault)
{
    REQUIRE_BROKER();
    TestBroker first, second;
    ASSERT_TRUE(first.start()) << first.log();
    ASSERT_TRUE(second.start()) << second.log();
    BridgeServer server(configFor(first, "moving"));
    ASSERT_TRUE(server.start()) << server.err();
    Watcher onFirst(first.port(), "zelk/moving/#"), onSecond(second.port(), "zelk/moving/#");
    ASSERT_TRUE(onFirst.ready());
    ASSERT_TRUE(onSecond.ready());
    ASSERT_TRUE(onFirst.waitFor(topicOf("moving", "available"), "online")) << server.err();
    auto reloadWith = [&](const std::string &file, const std::string &says) {
        std::ofstream(server.dir() + "/mqtt_bridge.conf", std::ios::trunc) << file;
        const std::size_t before = server.err().size();
        server.signal(SIGHUP);
        return waitUntil([&] { return server.err().find(says, before) != std::string::npos; });
    };

    ASSERT_TRUE(reloadWith("port 70000\n", "reload: kept the old settings, mqtt_bridge.conf line 1")) << server.err();
    ASSERT_TRUE(reloadWith(configFor(first, "moving"), "reload: mqtt_bridge.conf unchanged")) << server.err();

    ASSERT_TRUE(reloadWith(configFor(second, "moving"), "reload: applied mqtt_bridge.conf (broker 127.0.0.1:" +
                                                            std::to_string(second.port())))
        << server.err();
    EXPECT_TRUE(onFirst.waitFor(topicOf("moving", "available"), "offline")) << server.err();
    EXPECT_TRUE(onSecond.waitFor(topicOf("moving", "available"), "online")) << server.err();
    EXPECT_TRUE(onSecond.waitFor(topicOf("moving", "modules"), "notice_poster.so")) << "the documents follow";
    EXPECT_TRUE(server.postNotices(1, "moved"));
    EXPECT_TRUE(onSecond.waitFor(topicOf("moving", "events"), "moved 1")) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST(MqttBridge, StartsWithoutABrokerAndConnectsWhenItComes)
{
    REQUIRE_BROKER();
    TestBroker broker; // not started yet
    BridgeServer server(configFor(broker, "early"));
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_TRUE(waitUntil([&] { return contains(server.err(), "not reachable"); }))
        << server.err();

    ASSERT_TRUE(broker.start()) << broker.log();
    Watcher watcher(broker.port(), topicOf("early", "available"));
    ASSERT_TRUE(watcher.ready());
    EXPECT_TRUE(watcher.waitFor(topicOf("early", "available"), "online", 60000)) << server.err();

    ASSERT_TRUE(broker.stop());
    ASSERT_TRUE(waitUntil([&] { return contains(server.err(), "lost broker"); }))
        << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_EQ(occurrences(server.err(), "not reachable"), 1u) << server.err();
    // Degraded while it has no broker, ok while it has one, degraded again
    // once it is lost: each change said once.
    const std::string log = server.err();
    const std::string endpoint = "broker 127.0.0.1:" + std::to_string(broker.port());
    const std::size_t early = log.find("plugin mqtt_bridge.so health degraded: " + endpoint + " ");
    const std::size_t ok = log.find("plugin mqtt_bridge.so health ok");
    const std::size_t lost = log.find("plugin mqtt_bridge.so health degraded: " + endpoint + " lost: ");
    EXPECT_NE(early, std::string::npos) << log;
    EXPECT_NE(ok, std::string::npos) << log;
    EXPECT_NE(lost, std::string::npos) << log;
    EXPECT_TRUE(early < ok && ok < lost) << log;
}

// A listener on 127.0.0.1 that never accepts and whose backlog is full:
// the kernel drops every further SYN, as a black-holed broker address does.
class SilentListener {
public:
    SilentListener()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        listenPort = ntohs(address.sin_port);
        // Backlog 0 keeps one connection waiting; the rest of these fill
        // the queue of half-open ones, so no later SYN is answered.
        for (int n = 0; n < 4; ++n) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers.push_back(filler);
            sockaddr_in local{};
            socklen_t localLength = sizeof local;
            getsockname(filler, reinterpret_cast<sockaddr *>(&local), &localLength);
            ownPorts.insert(ntohs(local.sin_port));
        }
    }
    ~SilentListener()
    {
        for (int filler : fillers)
            close(filler);
        close(listener);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return listenPort; }
    // True when a connect to it from here, bounded by timeoutMs, never completes.
    bool dropsSyns(int timeoutMs) const
    {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(listenPort));
        const bool pending = connect(probe, reinterpret_cast<sockaddr *>(&address),
                                     sizeof address) != 0 && errno == EINPROGRESS;
        bool answered = false;
        if (pending) {
            // Waits for an answer up to timeoutMs: none is the expected case.
            pollfd waiting{probe, POLLOUT, 0};
            poll(&waiting, 1, timeoutMs);
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length);
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            answered = error != 0 ||
                       getpeername(probe, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0;
        }
        close(probe);
        return pending && !answered;
    }
    // Local ports of the connects to it still waiting for an answer, not
    // counting the test's own.
    std::set<int> waitingClients() const
    {
        std::set<int> ports;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line); // heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
            const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
            if (state == "02" && remotePort == listenPort && ownPorts.count(localPort) == 0)
                ports.insert(localPort); // 02: SYN_SENT
        }
        return ports;
    }

private:
    int listener = -1;
    int listenPort = 0;
    std::vector<int> fillers;
    std::set<int> ownPorts;
};

// A broker address that never answers: the connects wait for the kernel's
// timeout of minutes, yet stopping the server is not held up by them.
TEST(MqttBridge, BrokerThatNeverAnswersDoesNotHoldUpStop)
{
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    if (!silent.dropsSyns(500))
        GTEST_SKIP() << "this kernel answers SYNs beyond a full backlog "
                        "(net.ipv4.tcp_abort_on_overflow)";
    BridgeServer server("port " + std::to_string(silent.port()) + "\nname silent\nkeepalive 5\n");
    ASSERT_TRUE(server.start()) << server.err();
    // The first attempt is given up after the keepalive; wait for the one
    // after it, made once the back-off has passed.
    std::set<int> attempts;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (int port : silent.waitingClients())
                attempts.insert(port);
            return attempts.size() >= 2;
        },
        30000))
        << server.err();
    server.process().closeStdin();
    EXPECT_EQ(server.process().wait(15000), 0) << server.err();
}

// A name server that never answers: the lookup of the broker's host name
// waits out the resolver's time-outs of minutes, yet stopping the server is
// not held up by it.
TEST(MqttBridge, NameServerThatNeverAnswersDoesNotHoldUpStop)
{
    PrivateNames names("127.0.0.1 localhost\n");
    REQUIRE_PRIVATE_NAMES(names);
    BridgeServer server("host broker.unanswered.test\nname unanswered\n");
    ASSERT_TRUE(server.start()) << server.err();
    // The lookup is under way: its query has reached the silent name server.
    ASSERT_TRUE(names.queried(15000)) << server.err();
    server.process().closeStdin();
    EXPECT_EQ(server.process().wait(15000), 0) << server.err();
}

// With a host name, the bridge connects to the address it looked up, and
// checks the broker's certificate against the configured name: a
// certificate for that name only is taken, one for another name is refused
// even though it also names the broker's address.
TEST(MqttBridge, TlsChecksTheCertificateAgainstTheConfiguredHostName)
{
    REQUIRE_BROKER();
    REQUIRE_OPENSSL();
    PrivateNames names("127.0.0.1 localhost\n127.0.0.1 broker.zelk.test\n");
    REQUIRE_PRIVATE_NAMES(names);
    struct Case {
        const char *certified; // the certificate's subjectAltName
        bool taken;
    } cases[] = {
        {"DNS:broker.zelk.test", true},
        {"DNS:other.zelk.test,IP:127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.certified);
        TestBroker broker;
        const std::string tlsListener = broker.makeTlsFiles(c.certified);
        ASSERT_FALSE(tlsListener.empty());
        ASSERT_TRUE(broker.start(tlsListener)) << broker.log();
        const std::string ca = broker.dir() + "/ca.pem";
        BridgeServer server(
            configFor(broker, "named", "host broker.zelk.test\ntls_ca " + ca + "\n"));
        ASSERT_TRUE(server.start()) << server.err();
        if (c.taken) {
            const std::string host = std::string(c.certified).substr(4);
            Watcher watcher(broker.port(), topicOf("named", "#"), "", "", ca, host);
            ASSERT_TRUE(watcher.ready()) << broker.log();
            EXPECT_TRUE(watcher.waitFor(topicOf("named", "available"), "online")) << server.err();
        } else {
            ASSERT_TRUE(waitUntil([&] { return contains(server.err(), "not reachable"); }, 20000))
                << server.err();
            EXPECT_FALSE(contains(server.err(), "connected to broker")) << server.err();
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
    }
}

// The TLS server name the bridge sends is the configured host, not the
// address it connects to; an IP address is sent as no name at all. An
// `openssl s_server` in place of the broker shows what arrived.
TEST(MqttBridge, TlsServerNameIsTheConfiguredHost)
{
    REQUIRE_OPENSSL();
    PrivateNames names("127.0.0.1 localhost\n127.0.0.1 broker.zelk.test\n");
    REQUIRE_PRIVATE_NAMES(names);
    struct Case {
        const char *host;
        const char *certified;
        const char *told; // what s_server says of the name; nullptr: nothing
    } cases[] = {
        {"broker.zelk.test", "DNS:broker.zelk.test",
         "Hostname in TLS extension: \"broker.zelk.test\""},
        {"127.0.0.1", "IP:127.0.0.1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        TestBroker files; // never started: its port and TLS files only
        ASSERT_FALSE(files.makeTlsFiles(c.certified).empty());
        const std::string certificate = files.dir() + "/server.pem";
        const std::string key = files.dir() + "/server.key";
        LaunchOptions options;
        options.argv0 = options.program = "/usr/bin/openssl";
        // A second context (-servername, -cert2) makes it report the name.
        options.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(files.port()),
                        "-cert", certificate, "-key", key, "-cert2", certificate, "-key2", key,
                        "-servername", "broker.zelk.test", "-naccept", "1"};
        options.cwd = files.dir();
        options.stdinPipe = true;
        Launched tlsServer(options);
        const auto said = [&] { return tlsServer.out() + tlsServer.err(); };
        ASSERT_TRUE(waitUntil([&] { return contains(said(), "ACCEPT"); }, 10000)) << said();

        BridgeServer server(configFor(files, "sni", std::string("host ") + c.host +
                                                        "\ntls_ca " + files.dir() + "/ca.pem\n"));
        ASSERT_TRUE(server.start()) << server.err();
        // The handshake is done once the cipher is named.
        ASSERT_TRUE(waitUntil([&] { return contains(said(), "CIPHER is"); }, 20000))
            << said() << server.err();
        if (c.told != nullptr) {
            EXPECT_TRUE(contains(said(), c.told)) << said();
        } else {
            EXPECT_FALSE(contains(said(), "Hostname in TLS extension")) << said();
        }
        EXPECT_EQ(server.stop(), 0) << server.err();
        tlsServer.closeStdin();
        tlsServer.wait(10000);
    }
}

// tls_ca: the bridge talks TLS to a broker whose certificate that CA signed.
TEST(MqttBridge, ConnectsOverTlsCheckedAgainstTheConfiguredCa)
{
    REQUIRE_BROKER();
    REQUIRE_OPENSSL();
    TestBroker broker;
    const std::string tlsListener = broker.makeTlsFiles();
    ASSERT_FALSE(tlsListener.empty());
    ASSERT_TRUE(broker.start(tlsListener)) << broker.log();
    const std::string ca = broker.dir() + "/ca.pem";
    BridgeServer server(configFor(broker, "sealed", "tls_ca " + ca + "\n"));
    ASSERT_TRUE(server.start()) << server.err();
    Watcher watcher(broker.port(), topicOf("sealed", "#"), "", "", ca);
    ASSERT_TRUE(watcher.ready()) << broker.log();
    EXPECT_TRUE(watcher.waitFor(topicOf("sealed", "available"), "online")) << server.err();
    EXPECT_TRUE(watcher.waitFor(topicOf("sealed", "modules"), "mqtt_bridge.so"));
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_TRUE(watcher.waitFor(topicOf("sealed", "available"), "offline"));
}

// Two servers with their own directories and names share one broker.
TEST(MqttBridge, TwoServersPublishUnderTheirOwnNames)
{
    REQUIRE_BROKER();
    TestBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    Watcher watcher(broker.port(), "zelk/#");
    ASSERT_TRUE(watcher.ready());
    BridgeServer north(configFor(broker, "north"));
    BridgeServer south(configFor(broker, "south"));
    ASSERT_TRUE(north.start()) << north.err();
    ASSERT_TRUE(south.start()) << south.err();
    for (const char *name : {"north", "south"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(watcher.waitFor(topicOf(name, "available"), "online"));
        EXPECT_TRUE(watcher.waitFor(topicOf(name, "modules"), "mqtt_bridge.so"));
    }
    ASSERT_TRUE(north.postNotices(1, "from-north"));
    ASSERT_TRUE(south.postNotices(1, "from-south"));
    EXPECT_TRUE(watcher.waitFor(topicOf("north", "events"), "from-north 1"));
    EXPECT_TRUE(watcher.waitFor(topicOf("south", "events"), "from-south 1"));

    EXPECT_EQ(north.stop(), 0) << north.err();
    EXPECT_TRUE(watcher.waitFor(topicOf("north", "available"), "offline"));
    EXPECT_EQ(watcher.latest(topicOf("south", "available"))->payload, "online");
    EXPECT_EQ(south.stop(), 0) << south.err();
    EXPECT_TRUE(watcher.waitFor(topicOf("south", "available"), "offline"));
    for (const Received &message : watcher.received()) {
        if (!contains(message.topic, "/events"))
            continue;
        const bool north = message.topic == topicOf("north", "events");
        EXPECT_TRUE(contains(message.payload, north ? "from-north" : "from-south"))
            << message.topic << " " << message.payload;
    }
}

// A bad line: Load fails, and the log names the line (never the password).
TEST(MqttBridge, BadConfigurationLineFailsLoadNamingTheLine)
{
    struct Case {
        const char *config;
        const char *named; // what the log line must say
    } cases[] = {
        {"port 70000\n", "mqtt_bridge.conf line 1 \"port 70000\""},
        {"colour blue\n", "mqtt_bridge.conf line 1 \"colour\": unknown key"},
        {"pasword s3cret-never-logged\n", "mqtt_bridge.conf line 1 \"pasword\": unknown key"},
        {"# a comment\n\nqos 3\n", "mqtt_bridge.conf line 3 \"qos 3\""},
        {"name a/b\n", "mqtt_bridge.conf line 1 \"name a/b\""},
        {"keepalive\n", "mqtt_bridge.conf line 1 \"keepalive\": no value"},
        {"password s3cret-never-logged\nqueue_limit lots\n",
         "mqtt_bridge.conf line 2 \"queue_limit lots\""},
        {"host 127.0.0.1\npassword\n", "mqtt_bridge.conf line 2 \"password ...\": no value"},
        {"tls_ca /nonexistent/ca.pem\n",
         "mqtt_bridge.conf line 1 \"tls_ca /nonexistent/ca.pem\": cannot read the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        BridgeServer server(c.config);
        ASSERT_TRUE(server.start()) << server.err();
        EXPECT_EQ(server.stop(), 0);
        const std::string log = server.err();
        EXPECT_TRUE(contains(log, c.named)) << log;
        EXPECT_TRUE(contains(log, "plugin mqtt_bridge.so load returned 1")) << log;
        EXPECT_FALSE(contains(log, SECRET)) << log;
    }
}

// A configuration that is a FIFO nobody writes to: Load says so and fails
// at once instead of holding up the server's start for ever.
TEST(MqttBridge, ConfigurationThatIsAFifoFailsLoadWithoutBlockingTheStart)
{
    BridgeServer server("");
    const std::string config = server.dir() + "/mqtt_bridge.conf";
    ASSERT_EQ(unlink(config.c_str()), 0);
    ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.err();
    EXPECT_TRUE(contains(log, "mqtt_bridge.conf: cannot be read: not a regular file")) << log;
    EXPECT_TRUE(contains(log, "plugin mqtt_bridge.so load returned 1")) << log;
}

} // namespace

// A plugin the server's quarantine kept out is in the modules topic under
// "quarantined" with its record, not among the plugins.
TEST(MqttBridge, ModulesTopicListsQuarantinedPlugins)
{
    REQUIRE_BROKER();
    TestBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server(configFor(broker, "kept"));
    std::ofstream(server.dir() + "/quarantine.state")
        << quarantineRecord("quarantined 1798950000 SIGSEGV Write 3", server.dir() + "/plugins/notice_poster.so");
    ASSERT_TRUE(server.start()) << server.err();
    Watcher watcher(broker.port(), "zelk/kept/#");
    ASSERT_TRUE(watcher.ready());
    const std::optional<Received> modules = watcher.waitFor(topicOf("kept", "modules"), "notice_poster.so");
    ASSERT_TRUE(modules) << server.err();
    const json report = json::parse(modules->payload);
    ASSERT_EQ(report["plugins"].size(), 1u) << report.dump(2);
    EXPECT_EQ(report["plugins"][0]["file"], "mqtt_bridge.so");
    ASSERT_EQ(report["quarantined"].size(), 1u) << report.dump(2);
    const json &plugin = report["quarantined"][0];
    EXPECT_EQ(plugin["file"], "notice_poster.so");
    EXPECT_EQ(plugin["entry"], "Write");
    EXPECT_EQ(plugin["crashes"], 3);
    EXPECT_EQ(plugin["crashedAt"], 1798950000);
    EXPECT_EQ(plugin["reason"],
              "it crashed the server 3 times within 10 minutes, last in Write (SIGSEGV) at 2027-01-03 04:20:00 UTC");
    EXPECT_EQ(server.stop(), 0);
}
