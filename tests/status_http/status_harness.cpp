// status_harness.cpp - server, HTTP client, Prometheus and Chromium for the
// status endpoint's tests.
#include "status_http/status_harness.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <sodium.h>

#include "support/loopback.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// libcurl calls this once per piece of an answer, so it appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t appendTo(char *data, size_t size, size_t count, void *out)
{
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

std::string temporaryDirectory(const char *kind)
{
    // mkdtemp writes the final name over the six X's, so the pattern has to be a writable string.
    std::string pattern = std::string("/tmp/zelk-") + kind + "-XXXXXX";
    return mkdtemp(pattern.data());
}

// SIGTERM, then SIGKILL when it has not ended within timeoutMs.
void endProcess(pid_t &pid, int timeoutMs)
{
    // kill() with 0 or -1 would signal a whole group of processes instead of one child.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so the
    // polling itself reaps the child.
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The caller's pid is reset, so a second call does nothing and cannot hit a process that got
    // the number later.
    pid = -1;
}

std::string readAll(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Uses a fresh handle for each request, so no option or connection carries over. An HTTP error
// such as 404 is an ordinary answer with that status; only a failed transfer leaves status 0 and
// fills error.
HttpAnswer httpRequest(const std::string &url, const std::string &method, const std::vector<std::string> &headers,
                       const std::string &body)
{
    // The static runs the global setup on the first call only and keeps its outcome for later
    // calls.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    HttpAnswer answer;
    CURL *curl = ready ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
        answer.error = "libcurl could not be set up";
        return answer;
    }
    curl_slist *list = nullptr;
    for (const std::string &header : headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer and does not copy the list, so the list is freed only after the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    // HEAD needs NOBODY: with only the method name replaced, libcurl would wait for a body that
    // never comes.
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (method != "GET")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // POSTFIELDS by itself turns the request into a POST; a method name set above still replaces
    // that. The text is not copied, so body must outlive the transfer.
    if (!body.empty())
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    const CURLcode done = curl_easy_perform(curl);
    if (done == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    else
        answer.error = curl_easy_strerror(done);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

// --- StatusServer -------------------------------------------------------------

StatusServer::StatusServer(const std::string &extraConfig)
    : StatusServer(std::string(), freePort())
{
    // The delegated constructor got an empty text and wrote no file. moveToAnotherPort() searches
    // for the port line in exactly this form.
    std::ofstream(copy.dir() + "/status_http.conf")
        << "# status endpoint under test\nport " << listenPort << "\nrequest_timeout 2\n"
        << extraConfig;
    portChosenHere = true;
}

// An empty wholeFile leaves the copy without a status_http.conf. The file operations throw on an
// error, so no half-prepared server is handed out.
StatusServer::StatusServer(const std::string &wholeFile, int port) : listenPort(port)
{
    fs::create_directory(copy.dir() + "/plugins");
    fs::copy_file(STATUS_HTTP_PATH, copy.dir() + "/plugins/status_http.so");
    fs::copy_file(TRAFFIC_PLUGIN_PATH, copy.dir() + "/plugins/traffic_plugin.so");
    fs::copy_file(NOTICE_POSTER_PATH, copy.dir() + "/plugins/notice_poster.so");
    if (!wholeFile.empty())
        std::ofstream(copy.dir() + "/status_http.conf", std::ios::binary) << wholeFile;
}

std::unique_ptr<StatusServer> StatusServer::withConfigFile(const std::string &wholeFile)
{
    // make_unique cannot reach the private constructor. The port is given as 0, so port() and
    // url() do not reflect a port named in the file.
    return std::unique_ptr<StatusServer>(new StatusServer(wholeFile, 0));
}

std::string StatusServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(listenPort) + path;
}

// Each attempt is a new process, five at most; the fifth returns true once the prompt is there,
// whatever the endpoint reported about its port.
bool StatusServer::start(bool movesOffATakenPort)
{
    for (int attempt = 1;; ++attempt) {
        run = std::make_unique<Launched>(foregroundRun(copy));
        if (!waitWhileAlive(run->pid(), [&] { return contains(run->out(), "press any key"); }))
            return false;
        // Another test may take freePort()'s port before this server binds
        // it (the endpoint then says it tries again): start over on another.
        if (!movesOffATakenPort || !portChosenHere || attempt == 5 || !contains(run->err(), "http: trying again in"))
            return true;
        // The old run has to end before the file changes, since the next attempt launches from the
        // same directory.
        stop();
        moveToAnotherPort();
    }
}

void StatusServer::moveToAnotherPort()
{
    const std::string path = copy.dir() + "/status_http.conf";
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string config = text.str();
    // Built before listenPort changes, as it must match the line now in the file. The newline
    // keeps "port 8080" from matching the start of "port 80801".
    const std::string old = "port " + std::to_string(listenPort) + "\n";
    listenPort = freePort();
    config.replace(config.find(old), old.size(), "port " + std::to_string(listenPort) + "\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << config;
}

bool StatusServer::startServiceRun()
{
    LaunchOptions options = foregroundRun(copy);
    options.args = {"-f"};
    // Without a pipe on stdin there is no end of input to send, so serviceRun makes stop() use
    // SIGTERM.
    options.stdinPipe = false;
    run = std::make_unique<Launched>(options);
    serviceRun = true;
    return waitWhileAlive(run->pid(), [&] { return contains(run->err(), "Successfully started"); });
}

// Also returns -1 when nothing was started. The run object is kept, so err() can still be read
// afterwards.
int StatusServer::stop(int timeoutMs)
{
    if (!run)
        return -1;
    // Lets a Write still held by holdDelivery() go before the server is asked to end.
    releaseDelivery();
    if (serviceRun)
        ::kill(run->pid(), SIGTERM);
    else
        run->closeStdin();
    return run->wait(timeoutMs);
}

bool StatusServer::postNotices(int count, const std::string &tag)
{
    return requestNotices(copy.dir(), count, tag);
}

bool StatusServer::holdDelivery()
{
    // The two files form a handshake: "block" asks for the hold, "blocked" confirms it. A
    // "blocked" left from an earlier hold must go first, or the wait would succeed at once.
    std::error_code ignored;
    fs::remove(copy.dir() + "/traffic_plugin.blocked", ignored);
    std::ofstream(copy.dir() + "/traffic_plugin.block");
    return waitUntil([&] { return fs::exists(copy.dir() + "/traffic_plugin.blocked"); }, 10000);
}

void StatusServer::releaseDelivery()
{
    // With an error code, a missing file is no failure, so stop() can call this without a hold.
    std::error_code ignored;
    fs::remove(copy.dir() + "/traffic_plugin.block", ignored);
}

// --- TestPrometheus -------------------------------------------------------------

TestPrometheus::TestPrometheus() : root(temporaryDirectory("prometheus")), listenPort(freePort()) {}

TestPrometheus::~TestPrometheus()
{
    // Prometheus has to be gone before its data directory is removed.
    stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

bool TestPrometheus::start(int targetPort, const std::string &token)
{
    {
        // The inner block closes the stream, so the whole configuration is on disk before the
        // child starts.
        std::ofstream config(root + "/prometheus.yml");
        config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               << "scrape_configs:\n  - job_name: zelkserver\n"
               << "    static_configs:\n      - targets: ['127.0.0.1:" << targetPort << "']\n";
        // Prometheus sends these credentials as a bearer token; without a token the scrapes carry
        // no authorization.
        if (!token.empty())
            config << "    authorization:\n      credentials: " << token << "\n";
    }
    fs::create_directory(root + "/data");
    pid = fork();
    if (pid == 0) {
        const int log = ::open((root + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        const std::string config = "--config.file=" + root + "/prometheus.yml";
        const std::string data = "--storage.tsdb.path=" + root + "/data";
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(listenPort);
        execl(PROMETHEUS_PROGRAM, PROMETHEUS_PROGRAM, config.c_str(), data.c_str(), listen.c_str(),
              "--log.level=warn", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and the wait below then sees the child end.
        _exit(127);
    }
    // Until the port is open, httpRequest gives status 0, which simply counts as not ready yet.
    return waitWhileAlive(pid, [&] {
        return httpRequest("http://127.0.0.1:" + std::to_string(listenPort) + "/-/ready").status == 200;
    });
}

bool TestPrometheus::waitFor(const std::function<bool()> &cond)
{
    return waitWhileAlive(pid, cond);
}

void TestPrometheus::stop()
{
    endProcess(pid, 10000);
}

std::optional<json> TestPrometheus::query(const std::string &expression)
{
    // Expressions hold characters a URL cannot carry: up{a="b"} becomes up%7Ba%3D%22b%22%7D.
    char *escaped = curl_easy_escape(nullptr, expression.c_str(), int(expression.size()));
    const HttpAnswer answer =
        httpRequest("http://127.0.0.1:" + std::to_string(listenPort) + "/api/v1/query?query=" + escaped);
    curl_free(escaped);
    // With exceptions off, text that is not JSON gives a discarded value, which has to be tested
    // before value() is called on it.
    const json document = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || document.is_discarded() || document.value("status", "") != "success")
        return std::nullopt;
    // An expression that matches no series gives an empty array here, not nullopt.
    return document["data"]["result"];
}

std::string TestPrometheus::log() const
{
    return readAll(root + "/prometheus.log");
}

// --- HeadlessBrowser -------------------------------------------------------------

HeadlessBrowser::HeadlessBrowser() : root(temporaryDirectory("chromium")) {}

HeadlessBrowser::~HeadlessBrowser()
{
    close();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

bool HeadlessBrowser::open(const std::string &url)
{
    int commands[2], answers[2];
    // Close-on-exec keeps the browser from inheriting the test's ends of the pipes, which would
    // hide an end of file from it.
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0)
        return false;
    pid = fork();
    if (pid == 0) {
        // fd 3: what it reads; fd 4: what it writes (dup2 clears close-on-exec).
        dup2(commands[0], 3);
        dup2(answers[1], 4);
        const int log = ::open((root + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        std::vector<std::string> args{CHROMIUM_PROGRAM, "--headless", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--no-default-browser-check", "--disable-dev-shm-usage",
                                      "--user-data-dir=" + root + "/profile", "--remote-debugging-pipe",
                                      "--window-size=1280,1100", "about:blank"};
        if (geteuid() == 0)
            args.push_back("--no-sandbox"); // the sandbox refuses to run as root
        // These pointers lead into args, so args must be complete before this point.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(CHROMIUM_PROGRAM, argv.data());
        _exit(127);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    toBrowser = commands[1];
    fromBrowser = answers[0];
    // No session exists yet, so the first two commands go to the browser itself: one creates a
    // page, the next attaches to it and yields the session ID that page commands carry.
    const std::optional<json> target = command("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target)
        return false;
    const std::optional<json> attached =
        command("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
    if (!attached)
        return false;
    session = (*attached)["sessionId"].get<std::string>();
    // True once the navigation is answered, which can be before the page has loaded; use waitFor()
    // for its content.
    return command("Page.navigate", {{"url", url}}).has_value();
}

std::optional<json> HeadlessBrowser::command(const std::string &method, const json &params, bool inPage)
{
    if (toBrowser < 0)
        return std::nullopt;
    const int id = nextId++;
    json message = {{"id", id}, {"method", method}, {"params", params}};
    if (inPage)
        message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    if (write(toBrowser, text.data(), text.size()) != ssize_t(text.size()))
        return std::nullopt;
    std::optional<json> result;
    waitWhileAlive(pid, [&] {
            pollfd readable{fromBrowser, POLLIN, 0};
            // The short timeout returns control to waitWhileAlive, which can then notice that the
            // browser has ended.
            if (poll(&readable, 1, 50) > 0) {
                char buffer[65536];
                const ssize_t got = read(fromBrowser, buffer, sizeof buffer);
                if (got > 0)
                    pending.append(buffer, size_t(got));
            }
            // One read can bring several messages or part of one: from "A\0B\0C", A and B are
            // taken and C stays in pending until its NUL arrives.
            for (size_t end; !result && (end = pending.find('\0')) != std::string::npos;) {
                const json answer = json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                // IDs start at 1, so events, which have none, read as 0 and are dropped. An error
                // answer is stored as null, which ends the wait.
                if (!answer.is_discarded() && answer.value("id", 0) == id)
                    result = answer.contains("result") ? answer["result"] : json(nullptr);
            }
            return result.has_value();
        });
    if (result && result->is_null())
        return std::nullopt; // an error answer
    return result;
}

json HeadlessBrowser::evaluate(const std::string &expression)
{
    // returnByValue asks for the value itself instead of a reference to an object in the page;
    // awaitPromise waits for a promise to settle.
    const std::optional<json> answer =
        command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!answer || answer->contains("exceptionDetails"))
        return nullptr;
    // An undefined result has no "value" member and so comes back as null, just like a failure.
    return (*answer)["result"].value("value", json(nullptr));
}

bool HeadlessBrowser::waitFor(const std::string &expression)
{
    // Only a JSON true ends the wait; 1 or a non-empty string does not, and a failed evaluation is
    // tried again.
    return waitWhileAlive(pid, [&] { return evaluate(expression) == json(true); });
}

bool HeadlessBrowser::screenshot(const std::string &path)
{
    const std::optional<json> shot = command("Page.captureScreenshot", {{"format", "png"}});
    if (!shot || sodium_init() < 0)
        return false;
    const std::string encoded = (*shot)["data"].get<std::string>();
    // Base64 turns 4 characters into at most 3 bytes, so the encoded length is always room enough;
    // length then tells how many bytes to write.
    std::string bytes(encoded.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size(), encoded.c_str(),
                          encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(length));
    return true;
}

void HeadlessBrowser::close()
{
    // Asks the browser to quit by itself while the pipe is still open; endProcess() below deals
    // with one that stays.
    if (pid > 0 && toBrowser >= 0)
        command("Browser.close", json::object(), false);
    if (toBrowser >= 0)
        ::close(toBrowser);
    if (fromBrowser >= 0)
        ::close(fromBrowser);
    // Marks both ends as closed, so the destructor can call close() again after an explicit one.
    toBrowser = fromBrowser = -1;
    endProcess(pid, 10000);
}

std::string HeadlessBrowser::log() const
{
    return readAll(root + "/chromium.log");
}

void StatusServer::signal(int number)
{
    if (run)
        kill(run->pid(), number);
}
