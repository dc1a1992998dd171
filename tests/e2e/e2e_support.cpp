/*
 * Provides fixtures for end-to-end tests: a temp folder removed on destruction, whole-file read
 * and write, a PATH lookup, and TChild, which starts a program with posix_spawnp and collects its
 * stdout lines on a reader thread. ReadLines appends lines under one mutex and wakes the condition
 * variable, while WaitLine and Lines read the same list under that mutex. WaitExit caches the
 * decoded status, and Signal and the destructor stop touching the pid once it is set. RunTool,
 * TDaemon and TTlsServer all build on TChild: the daemon is copied into the test folder and its
 * port is read from its stdout, and the TLS server first makes a certificate with openssl req.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_net.h"

// The inherited environment that Environment copies before applying a request's overrides.
extern char** environ;

#ifndef OSKAVANE_PROXYD_PATH
#error "OSKAVANE_PROXYD_PATH must name the built daemon"
#endif

namespace e2e {

// ---------------------------------------------------------------------------- files

TTempDir::TTempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, so
    // pattern then holds the created name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/oskavane-e2e-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temp folder");
    path_ = pattern;
}

TTempDir::~TTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    // A file that cannot be opened yields an empty string rather than an exception.
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    // flush reports the stream's failure state, so both a failed open and a failed write end up
    // here.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

bool HaveTool(const std::string& name) {
    // A name containing a slash is checked as given, with no PATH search.
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to this list; empty entries are skipped below.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------- TChild

namespace {

std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& o : overrides)
            if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    // Overrides go after the kept entries, in the order given.
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The pointers point into strings, which must outlive the result and stay unmodified; the trailing
// nullptr ends the list for spawning.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// A child killed by SIGKILL (9) gives 137; -1 covers any status that is neither an exit nor a
// signal.
int DecodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

TChild::TChild(const TSpawnRequest& launch) {
    int out[2] = {-1, -1};
    // The pipe exists only when stdout is captured; O_CLOEXEC keeps the read end out of the child,
    // and the dup2 onto fd 1 gives the child a copy without that flag.
    if (launch.Stdout.empty() && ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so the child reads end-of-file instead of sharing the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.Stdout.empty())
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, launch.Stdout.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err = launch.Stderr.empty() ? "/dev/null" : launch.Stderr.string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // The child starts with default signal handling and nothing blocked, whatever the test
    // process has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = launch.Argv;
    std::vector<std::string> env = Environment(launch.Env);
    auto argvP = Pointers(argv);
    auto envP = Pointers(env);
    // posix_spawnp returns an error number instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawnp(&pid_, argvP[0], &actions, &attr, argvP.data(), envP.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copy of the write end must close, or the reader would never see end-of-file.
    if (launch.Stdout.empty()) ::close(out[1]);
    if (rc != 0) {
        if (out[0] >= 0) ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + launch.Argv[0] + ": " + std::strerror(rc));
    }
    if (launch.Stdout.empty()) {
        outFd_ = out[0];
        // Started only after outFd_ is set, since the thread reads it.
        reader_ = std::thread([this] { ReadLines(); });
    } else {
        // With nothing captured, eof_ is set at once so WaitLine returns immediately instead of
        // waiting out its bound.
        eof_ = true;
    }
}

TChild::~TChild() {
    // Only a child not yet reaped is killed; waitpid is retried on EINTR so the child is always
    // reaped.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    // Joining before closing outFd_ keeps the reader from reading a closed or reused descriptor.
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) ::close(outFd_);
}

void TChild::ReadLines() {
    std::string pending;
    char buf[4096];
    for (;;) {
        // The read happens outside the lock, so waiters are not blocked while it waits for data.
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> guard(lock_);
        // End-of-file and a read error both end capture; an unterminated last fragment still
        // counts as a line.
        if (n <= 0) {
            if (!pending.empty()) lines_.push_back(pending);
            eof_ = true;
            changed_.notify_all();
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        // Chunks "ab\r\nc" then "d\n" give the lines "ab" and "cd".
        for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, lf);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(line);
            pending.erase(0, lf + 1);
        }
        changed_.notify_all();
    }
}

std::optional<std::string> TChild::WaitLine(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    std::optional<std::string> found;
    // Every wake rescans all lines from the start, so a line captured before the call still
    // matches; nullopt means timeout or end-of-file without a match.
    changed_.wait_for(guard, bound, [&] {
        for (const auto& l : lines_)
            if (pred(l)) {
                found = l;
                return true;
            }
        return eof_;
    });
    return found;
}

std::vector<std::string> TChild::Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so callers can iterate while the reader keeps appending.
    return lines_;
}

std::string TChild::Transcript() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
}

std::optional<int> TChild::WaitExit(std::chrono::milliseconds bound) {
    if (!status_) {
        // WNOHANG polling lets WaitFor enforce the bound; status_ is cached because a reaped pid
        // cannot be waited on again.
        testnet::WaitFor(
            [&] {
                int st = 0;
                pid_t r = ::waitpid(pid_, &st, WNOHANG);
                if (r == pid_) status_ = DecodeStatus(st);
                return status_.has_value();
            },
            bound);
    }
    return status_;
}

void TChild::Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int RunTool(const std::vector<std::string>& argv, const fs::path& stdoutFile,
            const fs::path& stderrFile, std::chrono::milliseconds bound,
            const std::vector<std::string>& env) {
    // Both streams go to files, so no reader thread runs; on timeout the destructor kills and
    // reaps the tool and -1 is returned.
    TChild tool({argv, env, stdoutFile, stderrFile});
    return tool.WaitExit(bound).value_or(-1);
}

// ---------------------------------------------------------------------------- TDaemon

TDaemon::TDaemon(const TTempDir& dir, const std::vector<std::string>& args,
                 const std::optional<std::string>& includeIni) {
    // include.ini and the log files live beside the executable, so each test runs a copy.
    const fs::path exe = dir / "oskavane-proxyd";
    // Each test runs its own copy; adding owner permissions keeps the copy executable.
    fs::copy_file(OSKAVANE_PROXYD_PATH, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
    if (includeIni) WriteFile(dir / "include.ini", *includeIni);
    stderr_ = dir / "daemon.stderr";
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Stdout stays captured, since the Stdout path is empty, so WaitListening and WaitLine can see
    // the log lines.
    process_ = std::make_unique<TChild>(TSpawnRequest{argv, {"LC_ALL=C.UTF-8"}, {}, stderr_});
}

bool TDaemon::WaitListening(std::chrono::milliseconds bound) {
    const std::string prefix = "listening: port ";
    auto line =
        process_->WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, bound);
    if (!line) return false;
    // "listening: port 8080" gives 8080; stoi throws when no digits follow, and a reported 0
    // counts as failure.
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    return port_ != 0;
}

std::string TDaemon::ProxyAddress() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool TDaemon::WaitLine(const std::string& line, std::chrono::milliseconds bound) {
    // Exact match; ReadLines has already stripped any trailing carriage return.
    return process_->WaitLine([&](const std::string& l) { return l == line; }, bound).has_value();
}

std::optional<int> TDaemon::Stop(std::chrono::milliseconds bound) {
    process_->Signal(SIGTERM);
    return process_->WaitExit(bound);
}

std::string TDaemon::Stderr() const {
    return ReadFile(stderr_);
}

// ---------------------------------------------------------------------------- TTlsServer

TTlsServer::TTlsServer(const TTempDir& dir) {
    const fs::path key = dir / "tls-key.pem", cert = dir / "tls-cert.pem";
    const fs::path log = dir / "openssl-req.log";
    // One log file takes both output streams of openssl req, so a failure message shows everything
    // it printed.
    int rc =
        RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                 "/CN=localhost", "-days", "1", "-keyout", key.string(), "-out", cert.string()},
                log, log);
    if (rc != 0) {
        error_ = "openssl req failed (" + std::to_string(rc) + "): " + ReadFile(log);
        // port_ stays 0 and no server is started; Error() carries the reason.
        return;
    }
    // Port 0: the system picks one and s_server reports it as "ACCEPT 127.0.0.1:N".
    server_ =
        std::make_unique<TChild>(TSpawnRequest{{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                             "-cert", cert.string(), "-key", key.string(), "-www"},
                                            {},
                                            {},
                                            dir / "s_server.stderr"});
    const std::string prefix = "ACCEPT 127.0.0.1:";
    auto line =
        server_->WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, 15s);
    if (!line) {
        error_ =
            "s_server did not start: " + server_->Transcript() + ReadFile(dir / "s_server.stderr");
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

}  // namespace e2e
