// oskavane-proxyd: the proxy without a window, for machines without a desktop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "app/headless/console_view.h"

#ifndef OSKAVANE_VERSION
// Printed by --version when the build gives no version of its own.
#define OSKAVANE_VERSION "0"
#endif

namespace {

// Printed to standard output by --help, which then exits with status 0.
const char kUsage[] =
    "Usage: oskavane-proxyd [options]\n"
    "Runs the Oskavane proxy without a window. include.ini and the log files live\n"
    "beside this program, as for the window.\n"
    "\n"
    "  --port N                  TCP port to listen on (default 3128; 0 lets the system pick)\n"
    "  --log none|short|long     log mode (default none)\n"
    "  --filter ignore|forward|block\n"
    "                            filter mode for the include.ini list (default ignore)\n"
    "  --transfer full|streaming how bodies are relayed (default full, as the window does)\n"
    "  --help                    this text\n"
    "  --version                 the version\n"
    "\n"
    "Request lines and status texts go to standard output, errors to standard error.\n"
    "SIGINT or SIGTERM stops the proxy, writes the pending log and exits.\n";

// Defaults before any option is read. logMode and filterMode are positions in the value lists
// given to Choice, so 0 means "none" and "ignore", the form's starting state.
struct Options {
    long port = 3128;
    int logMode = 0;
    int filterMode = 0;
    bool streaming = false;
};

// Status 2 is shared by every startup failure in main, apart from the 0 and 1 a finished run
// returns.
[[noreturn]] void BadOption(const std::string& why) {
    std::fprintf(stderr, "oskavane-proxyd: %s\nTry --help.\n", why.c_str());
    std::exit(2);
}

// Returns the position of value among names, matched exactly and case-sensitively: "--log short"
// gives 1. Any other value leaves through BadOption, which is why nothing is returned after the
// loop.
int Choice(const std::string& option, const std::string& value, std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names) {
        if (value == n) return i;
        ++i;
    }
    BadOption("bad value for " + option + ": " + value);
}

// Options are read left to right, so a repeated option overrides the earlier one. "--port=8080" is
// cut at its first '=' into "--port" and "8080".
Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (arg == "--port" || arg == "--log" || arg == "--filter" || arg == "--transfer") {
            // A value-taking option given as the last argument has nothing to read.
            if (i + 1 >= argc) BadOption(arg + " needs a value");
            value = argv[++i];
        }
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("oskavane-proxyd %s\n", OSKAVANE_VERSION);
            std::exit(0);
        } else if (arg == "--port") {
            char* end = nullptr;
            // strtol stops at the first non-digit, so a non-empty rest rejects input such as
            // "80x". The 0..65535 range keeps the value unchanged by the later cast to a 16-bit
            // port.
            o.port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || o.port < 0 || o.port > 65535) BadOption("bad port: " + value);
        } else if (arg == "--log") {
            o.logMode = Choice(arg, value, {"none", "short", "long"});
        } else if (arg == "--filter") {
            o.filterMode = Choice(arg, value, {"ignore", "forward", "block"});
        } else if (arg == "--transfer") {
            o.streaming = Choice(arg, value, {"full", "streaming"}) == 1;
        } else {
            BadOption("unknown option: " + arg);
        }
    }
    return o;
}

// Resolves the /proc/self/exe link to the program's folder and adds the trailing '/' TForm1
// expects. If the link cannot be read it falls back to "./", the working directory.
std::string ExecutableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "./";
    std::string folder = exe.parent_path().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    std::setlocale(LC_ALL, "");
    // A write to a client that has gone returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Every thread inherits this mask, so only the waiter below ever sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGUSR1 is in the set only so that main can wake the waiter when the event loop ends by
    // itself.
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    TConsoleView view(stdout, stderr);
    // ChangeParams writes the form's own port choice into panel 2. This text replaces it, so the
    // status shows the --port value.
    view.PortText = "port: " + std::to_string(options.port);
    const std::string folder = ExecutableFolder();
    TForm1 form(view, folder, "");
    form.FormCreate();
    // FormCreate resets the transfer mode to full, so --transfer has to be applied after it.
    if (options.streaming) form.HTTPProxyServer1.DefaultTransferMode = tmStreaming;
    if (options.logMode != 0) form.RadioGroup1Click(options.logMode);
    if (options.filterMode != 0) {
        struct stat st {};
        std::string list = folder + "include.ini";
        // Only a regular file counts, and a missing list ends the run with status 2 before
        // anything listens. Mode 0 needs no call, being the form's starting mode.
        if (::stat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "oskavane-proxyd: --filter needs %s\n", list.c_str());
            return 2;
        }
        if (options.filterMode == 1) form.RadioButton_filter2Click();
        if (options.filterMode == 2) form.RadioButton_filter3Click();
    }
    // Bindings made here are kept by Run, so any port works, not only the window's three.
    auto& server = form.HTTPProxyServer1;
    // This IPv4 binding is Bindings[0], the one the listening line reports. The IPv6 binding on
    // the same port is added only when the system offers IPv6.
    server.Bindings.push_back({TIPVersion::Id_IPv4, "", static_cast<std::uint16_t>(options.port)});
    if (SystemOffersIPv6())
        server.Bindings.push_back({TIPVersion::Id_IPv6, "", static_cast<std::uint16_t>(options.port)});

    // Button1Click catches its own failures and reports them through ShowErrorBox. So a failed
    // start shows up as a server that is not active, or as a change in the error count.
    int errorsBefore = view.ErrorCount();
    form.Button1Click();
    view.ProcessPendingEvents();
    if (!server.Active() || view.ErrorCount() != errorsBefore) {
        // Run failed (the error is on standard error): restore the off state and leave.
        form.Button2Click();
        return 2;
    }
    view.Say("listening: port " + std::to_string(server.Bindings[0].Port));

    int exitCode = 0;
    // Waits for one of the blocked signals. On SIGINT or SIGTERM it hands the close to the event
    // loop's thread, since TMainView operations belong there. Menu_CloseClick ends with
    // CloseMainWindow, which calls Quit, and RunEventLoop then returns once the queue is empty.
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig == SIGUSR1) return;  // the event loop ended by itself
        view.PostToUIThread([&] {
            int before = view.ErrorCount();
            form.Menu_CloseClick();
            if (!view.Closed()) {
                // The pending log could not be written; without a window to stay open in,
                // leave with a failure status rather than keep running.
                exitCode = view.ErrorCount() != before ? 1 : 0;
                view.Quit();
            }
        });
    });
    view.RunEventLoop();
    // If the loop ended without a signal, the waiter is still in sigwait. SIGUSR1 wakes it so the
    // join can return.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    // 0 after a normal close, 1 when the pending log could not be written.
    return exitCode;
}
