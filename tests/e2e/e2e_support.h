// End-to-end fixtures: the built daemon copied into a temp folder and run as a process of
// its own, helper tools (curl, openssl) run to their end, and a local TLS server. Every
// wait is bounded; a process is only ever signalled through the pid this fixture started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh folder under the system's temp folder, removed with its content.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const fs::path& Path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::string ReadFile(const fs::path& file);
void WriteFile(const fs::path& file, const std::string& content);
bool HaveTool(const std::string& name);  // found on PATH (or an absolute path that exists)

struct TSpawnRequest {
    std::vector<std::string> Argv;  // Argv[0] is looked up on PATH
    std::vector<std::string> Env;   // "NAME=value": replaces or adds to the inherited variables
    fs::path Stdout;                // empty: captured line by line (WaitLine, Lines)
    fs::path Stderr;                // empty: discarded
};

// One child process. Killed (SIGKILL, its own pid only) and reaped if still running when the
// object goes.
class TChild {
  public:
    explicit TChild(const TSpawnRequest& launch);  // throws std::runtime_error when it cannot start
    ~TChild();
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // The first captured stdout line that satisfies pred; nullopt when the bound passes or
    // stdout ends first.
    std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                        std::chrono::milliseconds bound);
    std::vector<std::string> Lines() const;
    std::string Transcript() const;  // the captured lines, one per line, for failure messages

    // Exit status, 128 + the signal's number when a signal ended it, nullopt when it is still
    // running after the bound.
    std::optional<int> WaitExit(std::chrono::milliseconds bound);
    void Signal(int sig);

  private:
    void ReadLines();

    pid_t pid_ = -1;
    std::optional<int> status_;
    int outFd_ = -1;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::thread reader_;
};

// Runs a tool to its end with stdout and stderr in files: its exit status, or -1 when it
// outlived the bound (it is killed then).
int RunTool(const std::vector<std::string>& argv, const fs::path& stdoutFile,
            const fs::path& stderrFile, std::chrono::milliseconds bound = 60s,
            const std::vector<std::string>& env = {});

// The built daemon, copied into a folder with include.ini (when given) and started there,
// in the C.UTF-8 locale so its log files are predictable.
class TDaemon {
  public:
    TDaemon(const TTempDir& dir, const std::vector<std::string>& args,
            const std::optional<std::string>& includeIni = std::nullopt);

    // Waits for "listening: port N"; false when it does not come within the bound.
    bool WaitListening(std::chrono::milliseconds bound = 15s);
    std::uint16_t Port() const { return port_; }
    std::string ProxyAddress() const;  // "http://127.0.0.1:N"
    // Waits for exactly this stdout line.
    bool WaitLine(const std::string& line, std::chrono::milliseconds bound = 10s);
    // SIGTERM, then its exit status (nullopt when it outlived the bound).
    std::optional<int> Stop(std::chrono::milliseconds bound = 15s);
    std::string Stderr() const;
    TChild& Process() { return *process_; }

  private:
    fs::path stderr_;
    std::uint16_t port_ = 0;
    std::unique_ptr<TChild> process_;
};

// `openssl s_server -www` on 127.0.0.1 with a key and certificate made for this run; it
// answers a GET with a status page of its own.
class TTlsServer {
  public:
    explicit TTlsServer(const TTempDir& dir);
    // 0 when it could not start (Error() tells why).
    std::uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

  private:
    std::uint16_t port_ = 0;
    std::string error_;
    std::unique_ptr<TChild> server_;
};

}  // namespace e2e
