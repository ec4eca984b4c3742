// mqtt_harness.h - a real mosquitto broker, an MQTT watcher and a server with
// the bridge enabled, for the bridge's tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "app/server_process.h"

struct mosquitto;

constexpr const char *BROKER_PROGRAM = "/usr/sbin/mosquitto";

// A mosquitto on 127.0.0.1 with a free port, its own directory and config.
class TestBroker {
public:
    TestBroker();
    ~TestBroker();
    TestBroker(const TestBroker &) = delete;
    TestBroker &operator=(const TestBroker &) = delete;

    int port() const { return listenPort; }
    const std::string &dir() const { return root; }
    // Starts it with these config lines after the listener's; true once it
    // accepts connections.
    bool start(const std::string &extraConfig = "allow_anonymous true\n");
    // SIGTERM and wait; true when it ended.
    bool stop();
    // SIGSTOP: connections stay open, nothing is read or answered.
    void freeze();
    // SIGKILL and wait: connections drop without a word.
    void kill();
    // Re-reads the config files (password file included).
    void reload();
    // A CA (ca.pem) and a certificate for altNames (openssl's subjectAltName
    // form) signed by it (server.pem, server.key) in dir(), made with
    // openssl; the config lines that put them on the listener, or empty when
    // openssl failed.
    std::string makeTlsFiles(const std::string &altNames = "IP:127.0.0.1");
    // Adds a user to password.txt (created on first use).
    bool addUser(const std::string &user, const std::string &password);
    std::string log() const;

private:
    std::string root;
    int listenPort = 0;
    pid_t pid = -1;
};

// One message as a subscriber received it.
struct Received {
    std::string topic;
    std::string payload;
    bool retained;
};

// A subscriber to `pattern`, connected until destroyed.
class Watcher {
public:
    // With caFile, over TLS checked against that CA and host.
    Watcher(int port, const std::string &pattern, const std::string &user = std::string(),
            const std::string &password = std::string(), const std::string &caFile = std::string(),
            const std::string &host = "127.0.0.1");
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // True once the subscription is acknowledged (waits for it).
    bool ready(int timeoutMs = 10000);
    std::vector<Received> received() const;
    // The last message on topic, waiting up to timeoutMs for one that
    // satisfies accept (any message when accept is empty).
    std::optional<Received> waitFor(const std::string &topic, const std::string &payloadPart,
                                    int timeoutMs = 15000) const;
    std::optional<Received> latest(const std::string &topic) const;

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onSubscribe(mosquitto *, void *self, int, int, const int *);
    static void onMessage(mosquitto *, void *self, const struct mosquitto_message *message);

    mosquitto *client = nullptr;
    std::string pattern;
    mutable std::mutex lock;
    std::vector<Received> messages;
    bool subscribed = false;
};

// A copy of the server in a temporary directory with the bridge and the
// notice poster in plugins/ and the given mqtt_bridge.conf.
class BridgeServer {
public:
    explicit BridgeServer(const std::string &config);
    // Starts `zelkserver -d`; true once it waits for its key.
    bool start();
    // Ends the run through end of input; the exit status, -1 when late.
    int stop();
    // Asks the notice poster for count notices "tag 1" .. "tag count" and
    // waits until they are posted.
    bool postNotices(int count, const std::string &tag);
    Launched &process() { return *run; }
    std::string err() { return run ? run->err() : std::string(); }
    const std::string &dir() const { return copy.dir(); }
    // Sends the running server a signal (SIGHUP: a reload).
    void signal(int number);

private:
    ServerCopy copy;
    std::unique_ptr<Launched> run;
};

// A name service of this test process's own, which the servers it starts
// inherit: a mount namespace (root only) in which /etc/hosts is the given
// text, and every other name is asked of a name server on port 53 of a
// 127.83.53.x address that is this object's UDP socket: it takes each query and never answers, so a
// lookup waits out the resolver's longest time-outs (30 s, 5 attempts).
class PrivateNames {
public:
    explicit PrivateNames(const std::string &hosts);
    ~PrivateNames();
    PrivateNames(const PrivateNames &) = delete;
    PrivateNames &operator=(const PrivateNames &) = delete;

    // Empty once set up; else why it could not be.
    const std::string &unavailable() const { return why; }
    // True once a query has come to the silent name server (waits up to
    // timeoutMs for one).
    bool queried(int timeoutMs);

private:
    // Empty when done; else why not.
    std::string setUp(const std::string &hosts);

    std::string root;
    int server = -1;
    std::vector<std::string> mounted;
    std::string why; // last: setUp fills the members above

};

bool contains(const std::string &text, const std::string &part);
