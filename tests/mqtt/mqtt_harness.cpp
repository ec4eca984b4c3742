// mqtt_harness.cpp - broker, watcher and bridge server for the bridge's tests.
#include "mqtt/mqtt_harness.h"

#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include "support/loopback.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Started as root, mosquitto would switch to its own user, which cannot read
// our temporary directory; it stays the user that runs the test.
std::string currentUser()
{
    // getpwuid gives null for a user id without a passwd entry; the name is then root.
    const passwd *entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

// libmosquitto's process-wide set-up, once for the test program.
void libraryReady()
{
    // The lambda runs on the first call only; a static local is also initialised just once when
    // several threads arrive together.
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)initialised;
}

} // namespace

bool contains(const std::string &text, const std::string &part)
{
    // An empty part is found at position 0, so it matches every text; waitFor relies on this to
    // accept any payload.
    return text.find(part) != std::string::npos;
}

// Directory and port are settled here rather than in start, so a broker that is stopped and
// started again keeps its port, password file and certificates.
TestBroker::TestBroker()
{
    char pattern[] = "/tmp/zelk-broker-XXXXXX";
    root = mkdtemp(pattern);
    listenPort = freePort();
}

TestBroker::~TestBroker()
{
    stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

bool TestBroker::start(const std::string &extraConfig)
{
    if (pid > 0)
        return false;
    {
        std::ofstream config(root + "/mosquitto.conf", std::ios::trunc);
        config << "listener " << listenPort << " 127.0.0.1\n"
               << "persistence false\n"
               << "user " << currentUser() << "\n"
               << "log_type all\n"
               << extraConfig;
    }
    pid = fork();
    if (pid == 0) {
        const int log = ::open((root + "/broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execl(BROKER_PROGRAM, BROKER_PROGRAM, "-c", (root + "/mosquitto.conf").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return waitWhileAlive(pid, [&] { return accepts(listenPort); });
}

bool TestBroker::stop()
{
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT); // a frozen broker takes its SIGTERM too
    int status = 0;
    // WNOHANG makes each check return at once; the one that yields pid also reaps the child. The
    // status is not examined, so any kind of end counts.
    const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended)
        kill();
    pid = -1;
    return ended;
}

void TestBroker::freeze()
{
    if (pid > 0)
        ::kill(pid, SIGSTOP);
}

void TestBroker::kill()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught and also ends a frozen broker, so this wait needs no time limit.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Returns without waiting for the broker to act on the signal.
void TestBroker::reload()
{
    if (pid > 0)
        ::kill(pid, SIGHUP);
}

bool TestBroker::addUser(const std::string &user, const std::string &password)
{
    const std::string file = root + "/password.txt";
    // Without its -c option mosquitto_passwd updates an existing file, so an empty one is made
    // first.
    if (!fs::exists(file))
        std::ofstream(file).flush();
    const std::string command = "mosquitto_passwd -b '" + file + "' '" + user + "' '" +
                                password + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string TestBroker::makeTlsFiles(const std::string &altNames)
{
    std::ofstream(root + "/san.ext") << "subjectAltName=" << altNames << "\n";
    const std::string in = "cd '" + root + "' && ";
    // The order matters: the last step signs the second step's request with the first step's CA
    // key, and takes the alternative names from san.ext.
    const char *const steps[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj '/CN=zelk test CA'",
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=zelk test broker'",
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile san.ext",
    };
    for (const char *step : steps)
        if (std::system((in + step + " >/dev/null 2>&1").c_str()) != 0)
            return std::string();
    // Meant as start's extraConfig. It replaces the default argument there, so it has to allow
    // anonymous clients itself.
    return "cafile " + root + "/ca.pem\ncertfile " + root + "/server.pem\nkeyfile " + root +
           "/server.key\nallow_anonymous true\n";
}

std::string TestBroker::log() const
{
    return readFile(root + "/broker.log");
}

Watcher::Watcher(int port, const std::string &subscription, const std::string &user,
                 const std::string &password, const std::string &caFile, const std::string &host)
    : pattern(subscription)
{
    libraryReady();
    // With a null id the library makes one up, which requires a clean session; this is handed to
    // each callback as self.
    client = mosquitto_new(nullptr, true, this);
    if (client == nullptr)
        return;
    if (!user.empty())
        mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    if (!caFile.empty())
        mosquitto_tls_set(client, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    // The callbacks are in place before the network thread starts, so no acknowledgement or
    // message can slip past them. From then on they run on that thread, and lock guards messages
    // and subscribed.
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_connect(client, host.c_str(), port, 30);
    mosquitto_loop_start(client);
}

Watcher::~Watcher()
{
    if (client == nullptr)
        return;
    // Disconnecting lets the network thread finish, and loop_stop without force joins it; after
    // that no callback can touch this object.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
}

void Watcher::onConnect(mosquitto *client, void *self, int rc)
{
    // Subscribing on each connect restores the subscription after a reconnect, since a clean
    // session does not survive one.
    if (rc == 0)
        mosquitto_subscribe(client, nullptr, static_cast<Watcher *>(self)->pattern.c_str(), 1);
}

void Watcher::onSubscribe(mosquitto *, void *self, int, int, const int *)
{
    Watcher &watcher = *static_cast<Watcher *>(self);
    std::lock_guard<std::mutex> held(watcher.lock);
    // Never reset, so after a reconnect ready returns true without waiting for the new
    // acknowledgement.
    watcher.subscribed = true;
}

void Watcher::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    Watcher &watcher = *static_cast<Watcher *>(self);
    std::lock_guard<std::mutex> held(watcher.lock);
    // The library frees the message after the callback, hence the copies. The payload has no
    // terminator, so its length is passed along.
    watcher.messages.push_back(
        Received{message->topic,
                 std::string(static_cast<const char *>(message->payload), size_t(message->payloadlen)),
                 message->retain});
}

bool Watcher::ready(int timeoutMs)
{
    return waitUntil(
        [&] {
            // Locked for each check, not for the whole wait, or onSubscribe could never set the
            // flag.
            std::lock_guard<std::mutex> held(lock);
            return subscribed;
        },
        timeoutMs);
}

std::vector<Received> Watcher::received() const
{
    std::lock_guard<std::mutex> held(lock);
    return messages;
}

std::optional<Received> Watcher::latest(const std::string &topic) const
{
    std::lock_guard<std::mutex> held(lock);
    for (auto message = messages.rbegin(); message != messages.rend(); ++message)
        if (message->topic == topic)
            return *message;
    return std::nullopt;
}

// Each check looks only at the newest message on topic, which may predate the call. A match that
// is quickly followed by another message there can be missed.
std::optional<Received> Watcher::waitFor(const std::string &topic, const std::string &payloadPart,
                                         int timeoutMs) const
{
    std::optional<Received> found;
    waitUntil(
        [&] {
            found = latest(topic);
            return found && contains(found->payload, payloadPart);
        },
        timeoutMs);
    // After a time-out found may hold a message that does not match, say payload 0 when 1 was
    // wanted; the caller gets nothing instead.
    if (found && !contains(found->payload, payloadPart))
        found.reset();
    return found;
}

BridgeServer::BridgeServer(const std::string &config)
{
    fs::create_directory(copy.dir() + "/plugins");
    fs::copy_file(MQTT_BRIDGE_PATH, copy.dir() + "/plugins/mqtt_bridge.so");
    fs::copy_file(NOTICE_POSTER_PATH, copy.dir() + "/plugins/notice_poster.so");
    std::ofstream(copy.dir() + "/mqtt_bridge.conf") << config;
}

bool BridgeServer::start()
{
    run = std::make_unique<Launched>(foregroundRun(copy));
    return waitWhileAlive(run->pid(), [&] { return contains(run->out(), "press any key"); });
}

int BridgeServer::stop()
{
    // A server that was never started gives -1 too. run is kept after the stop, so err() can still
    // be read.
    if (!run)
        return -1;
    run->closeStdin();
    return run->wait(30000);
}

// The poster reads the tag as one word of at most 63 characters: 3 and burst give "burst 1" to
// "burst 3".
bool BridgeServer::postNotices(int count, const std::string &tag)
{
    return requestNotices(copy.dir(), count, tag);
}

PrivateNames::PrivateNames(const std::string &hosts) : why(setUp(hosts)) {}

std::string PrivateNames::setUp(const std::string &hosts)
{
    // Reads errno when called, so it has to follow the failing call directly.
    const auto failed = [](const char *step) { return std::string(step) + ": " + std::strerror(errno); };
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    // Nothing mounted here shows outside this process and its children.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making / private");
    // Port 53 of the first free one of 127.83.53.1 to .250: tests that run
    // at the same time each have their own.
    server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (server < 0)
        return failed("socket");
    std::string nameServer;
    for (int last = 1; last <= 250 && nameServer.empty(); ++last) {
        const std::string candidate = "127.83.53." + std::to_string(last);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // A nameserver line in resolv.conf carries no port, so the address has to vary instead. If
        // .1 and .2 are taken, their binds fail and .3 is used.
        address.sin_port = htons(53);
        inet_pton(AF_INET, candidate.c_str(), &address.sin_addr);
        if (bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            nameServer = candidate;
    }
    if (nameServer.empty())
        return failed("binding port 53 of 127.83.53.x");
    char pattern[] = "/tmp/zelk-names-XXXXXX";
    root = mkdtemp(pattern);
    const std::pair<const char *, std::string> files[] = {
        {"/etc/hosts", hosts},
        {"/etc/resolv.conf", "nameserver " + nameServer + "\noptions timeout:30 attempts:5\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto &[target, text] : files) {
        const std::string copy = root + "/" + fs::path(target).filename().string();
        std::ofstream(copy) << text;
        // The bind mount covers the real file without changing it, and fails if the target does
        // not exist.
        if (mount(copy.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            return failed(target);
        // Noted only after a successful mount, so when a later step fails the destructor undoes
        // just what was done.
        mounted.push_back(target);
    }
    return std::string();
}

PrivateNames::~PrivateNames()
{
    // A lazy unmount succeeds even while a process has the file open. The process itself stays in
    // its own mount namespace.
    for (const std::string &target : mounted)
        umount2(target.c_str(), MNT_DETACH);
    if (server >= 0)
        close(server);
    std::error_code ignored;
    if (!root.empty())
        fs::remove_all(root, ignored);
}

bool PrivateNames::queried(int timeoutMs)
{
    if (server < 0)
        return false;
    pollfd waiting{server, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) != 1)
        return false;
    char query[512];
    // Takes one datagram per call. Queries that came earlier wait in the socket and count, and so
    // do the resolver's repeats.
    return recv(server, query, sizeof query, 0) > 0;
}

void BridgeServer::signal(int number)
{
    if (run)
        kill(run->pid(), number);
}
