// The controller: start, Run, Stop, Exit, the two choice groups, Help, and their failures.
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <functional>

#include "tests/app/app_fixtures.h"
#include "tests/app/fake_view.h"

using apptest::TempFolder;

namespace {

// The single error text expected when Run cannot bind its port.
const char* const kBindError = "Could not bind socket. Address and port are already in use.";

// A started window in a temp folder, with the server bound to an ephemeral loopback port
// instead of the chosen one (Start reuses existing bindings).
struct Window {
    TempFolder dir;
    FakeView view;
    std::unique_ptr<TForm1> form;

    // With withIni set, include.ini holds one line, example.org, so FormCreate finds a filter
    // file. Without it, the filter choices end up disabled.
    explicit Window(bool withIni = true) {
        if (withIni) dir.Write("include.ini", "example.org\r\n");
        form = std::make_unique<TForm1>(view, dir.Path(), "file:///help/index.html");
        form->HTTPProxyServer1.DefaultTransferMode = tmStreaming;  // FormCreate must reset it
        form->FormCreate();
        // Applied after FormCreate has chosen port 3128, so that later Runs bind a free loopback
        // port picked by the system.
        UseEphemeralPort();
    }
    void UseEphemeralPort() {
        form->HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", 0}};
    }
    void Pending(int lines) {
        std::lock_guard<std::mutex> lock(form->LogLock);
        form->TempLog.clear();
        for (int i = 0; i < lines; ++i)
            form->TempLog.push_back("10.0.0.1;>;line" + std::to_string(i));
    }
};

// Expands each control name into the "EnableControl(name,state)" record that FakeView writes, so
// expected sequences compare directly with the view's calls.
std::vector<std::string> Enables(std::initializer_list<const char*> names, const char* state) {
    std::vector<std::string> out;
    for (const char* n : names)
        out.push_back(std::string("EnableControl(") + n + "," + state + ")");
    return out;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The choice groups and filter buttons that Run disables and Stop enables again, in the order both
// report them.
const std::initializer_list<const char*> kLockedWhileRunning = {
    "RadioGroup1", "RadioGroup2", "RadioButton_filter1", "RadioButton_filter2",
    "RadioButton_filter3"};

}  // namespace

TEST(Start, CallsInOrderWithAndWithoutFilterFile) {
    const std::vector<std::string> common = {
        "EnableControl(Button1,on)",   "EnableControl(Button2,off)",
        "SetStatusText(0,no logging)", "ProcessPendingEvents",
        "SetStatusText(2,port: 3128)", "SetStatusText(0,Set port, then *START*)"};
    // With include.ini present, the filter list is shown. Without it, the three filter buttons are
    // disabled instead.
    struct Row {
        bool withIni;
        std::vector<std::string> tail;
    } rows[] = {
        {true, {"ShowFilterList"}},
        {false,
         Enables({"RadioButton_filter1", "RadioButton_filter2", "RadioButton_filter3"}, "off")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.withIni ? "include.ini present" : "include.ini missing");
        Window w(row.withIni);
        EXPECT_EQ(w.view.calls, Concat({common, row.tail}));
        EXPECT_EQ(w.view.StatusTexts(0),
                  (std::vector<std::string>{"no logging", "Set port, then *START*"}));
        EXPECT_EQ(w.view.status[1], "");
        EXPECT_EQ(w.view.status[2], "port: 3128");
        // FormCreate must replace the tmStreaming set by Window with tmFullDocument, and it must
        // leave no log line pending.
        EXPECT_EQ(w.form->HTTPProxyServer1.DefaultTransferMode, tmFullDocument);
        EXPECT_EQ(w.form->HTTPProxyServer1.DefaultPort, 3128);
        EXPECT_EQ(w.form->LogMode, 0);
        EXPECT_EQ(w.form->PortItem, 0);
        EXPECT_EQ(w.form->FilterMode, fmIgnoreList);
        EXPECT_EQ(w.form->PendingLogLines(), 0u);
        EXPECT_FALSE(w.form->HTTPProxyServer1.Active());
    }
}

// Each row builds a fresh Window and runs its setup. It then forgets the calls made so far and
// checks only the action's calls, the panel 0 texts, the server state, and that no error box
// appeared.
TEST(Actions, CallSequencesAndStatusTexts) {
    using Step = std::function<void(Window&)>;
    const Step none = [](Window&) {};
    const Step run = [](Window& w) { w.form->Button1Click(); };
    struct Row {
        const char* name;
        Step setup;
        Step action;
        std::vector<std::string> calls;
        std::vector<std::string> panel0;
        bool active;
    };
    // On Run, panel 0 goes "try to start", "no logging", "Proxy is active". The request list is
    // cleared only after the server is active.
    const std::vector<std::string> runCalls =
        Concat({{"SetStatusText(0,try to start)", "EnableControl(Button1,off)",
                 "EnableControl(Button2,on)", "ProcessPendingEvents", "SetStatusText(0,no logging)",
                 "ProcessPendingEvents", "SetStatusText(2,port: 3128)"},
                Enables(kLockedWhileRunning, "off"),
                {"ProcessPendingEvents", "SetStatusText(0,Proxy is active)", "ClearRequestList"}});
    // The ending shared by every Stop, whether or not the server was running.
    const std::vector<std::string> stopTail =
        Concat({{"ProcessPendingEvents", "EnableControl(Button2,off)", "EnableControl(Button1,on)"},
                Enables(kLockedWhileRunning, "on"),
                {"SetStatusText(0,Proxy is off)"}});
    // With save set (two pending lines), the "try to save log" status is added. A single pending
    // line is not written.
    auto portCalls = [](const char* port, bool save) {
        std::vector<std::string> c = {"ProcessPendingEvents",
                                      "ProcessPendingEvents",
                                      "SetStatusText(0,no logging)",
                                      "ProcessPendingEvents",
                                      std::string("SetStatusText(2,port: ") + port + ")",
                                      "ProcessPendingEvents"};
        if (save) c.push_back("SetStatusText(0,try to save log)");
        for (const char* s : {"ProcessPendingEvents", "EnableControl(Button1,on)",
                              "EnableControl(Button2,off)", "SetStatusText(0,Proxy is off)"})
            c.push_back(s);
        return c;
    };
    // A log mode change shows its text and repeats the port on panel 2, without touching any
    // control.
    auto modeCalls = [](const char* text) {
        return std::vector<std::string>{std::string("SetStatusText(0,") + text + ")",
                                        "ProcessPendingEvents", "SetStatusText(2,port: 3128)"};
    };
    // "Exit while active" stops the server, saves the two lines and closes. The Exit button, with
    // one pending line and no server running, closes without any status text.
    const Row rows[] = {
        {"Run", none, run, runCalls, {"try to start", "no logging", "Proxy is active"}, true},
        {"Stop while active",
         run,
         [](Window& w) { w.form->Button2Click(); },
         Concat({{"SetStatusText(0,stopping service)", "SetStatusText(0,try to stop listening)",
                  "ProcessPendingEvents", "SetStatusText(0,deactivating server)",
                  "ProcessPendingEvents", "SetStatusText(0,clearing connections)",
                  "ProcessPendingEvents"},
                 stopTail}),
         {"stopping service", "try to stop listening", "deactivating server",
          "clearing connections", "Proxy is off"},
         false},
        {"Stop while inactive",
         none,
         [](Window& w) { w.form->Button2Click(); },
         stopTail,
         {"Proxy is off"},
         false},
        {"change of port, one pending line",
         [](Window& w) { w.Pending(1); },
         [](Window& w) { w.form->RadioGroup2Click(2); },
         portCalls("8888", false),
         {"no logging", "Proxy is off"},
         false},
        {"change of port, two pending lines",
         [](Window& w) { w.Pending(2); },
         [](Window& w) { w.form->RadioGroup2Click(1); },
         portCalls("8080", true),
         {"no logging", "try to save log", "Proxy is off"},
         false},
        {"log mode short",
         none,
         [](Window& w) { w.form->RadioGroup1Click(1); },
         modeCalls("only domains logged"),
         {"only domains logged"},
         false},
        {"log mode long",
         none,
         [](Window& w) { w.form->RadioGroup1Click(2); },
         modeCalls("max info logged"),
         {"max info logged"},
         false},
        {"log mode back to none",
         [](Window& w) { w.form->RadioGroup1Click(2); },
         [](Window& w) { w.form->RadioGroup1Click(0); },
         modeCalls("no logging"),
         {"no logging"},
         false},
        {"Exit while active, two pending lines",
         [](Window& w) {
             w.form->Button1Click();
             w.Pending(2);
         },
         [](Window& w) { w.form->Menu_CloseClick(); },
         {"SetStatusText(0,try to stop server)", "ProcessPendingEvents",
          "SetStatusText(0,try to save log)", "ProcessPendingEvents", "CloseMainWindow"},
         {"try to stop server", "try to save log"},
         false},
        {"Exit button while inactive, one pending line",
         [](Window& w) { w.Pending(1); },
         [](Window& w) { w.form->Button3Click(); },
         {"ProcessPendingEvents", "ProcessPendingEvents", "CloseMainWindow"},
         {},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window w;
        row.setup(w);
        // Forget clears calls, statusLog and errors, but not enabled or status, so the state left
        // by setup is still in effect.
        w.view.Forget();
        row.action(w);
        EXPECT_EQ(w.view.calls, row.calls);
        EXPECT_EQ(w.view.StatusTexts(0), row.panel0);
        EXPECT_EQ(w.form->HTTPProxyServer1.Active(), row.active);
        EXPECT_TRUE(w.view.errors.empty());
    }
}

TEST(Actions, EnabledStates) {
    using State = std::map<TControl, bool>;
    // Button3 is expected to be enabled in every row. The four flags set the other controls.
    auto state = [](bool run, bool stop, bool groups, bool filters) {
        return State{{TControl::Button1, run},
                     {TControl::Button2, stop},
                     {TControl::Button3, true},
                     {TControl::RadioGroup1, groups},
                     {TControl::RadioGroup2, groups},
                     {TControl::RadioButton_filter1, filters},
                     {TControl::RadioButton_filter2, filters},
                     {TControl::RadioButton_filter3, filters}};
    };
    struct Row {
        const char* name;
        bool withIni;
        std::function<void(Window&)> steps;
        State expected;
    } rows[] = {
        {"after start", true, [](Window&) {}, state(true, false, true, true)},
        {"after start without include.ini", false, [](Window&) {}, state(true, false, true, false)},
        {"after Run", true, [](Window& w) { w.form->Button1Click(); },
         state(false, true, false, false)},
        {"after Run and Stop without include.ini", false,
         [](Window& w) {
             // Stop enables the filter buttons even when include.ini was missing at start. A
             // change of port, in the next row, leaves them off.
             w.form->Button1Click();
             w.form->Button2Click();
         },
         state(true, false, true, true)},
        {"after a change of port without include.ini", false,
         [](Window& w) { w.form->RadioGroup2Click(1); }, state(true, false, true, false)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Window w(row.withIni);
        row.steps(w);
        EXPECT_EQ(w.view.enabled, row.expected);
        EXPECT_TRUE(w.view.errors.empty());
    }
}

TEST(Ports, FollowTheItemPosition) {
    struct Row {
        int item;
        std::uint16_t port;
    } rows[] = {{2, 8888}, {1, 8080}, {0, 3128}};
    Window w;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.item);
        // Each click empties Bindings, so the ephemeral loopback binding is put back before the
        // next click.
        w.UseEphemeralPort();
        w.form->RadioGroup2Click(row.item);
        EXPECT_EQ(w.form->PortItem, row.item);
        EXPECT_EQ(w.form->HTTPProxyServer1.DefaultPort, row.port);
        EXPECT_EQ(w.view.status[2], "port: " + std::to_string(row.port));
        // The old listening addresses are dropped so the next Run binds the new port.
        EXPECT_TRUE(w.form->HTTPProxyServer1.Bindings.empty());
    }
}

// Changes the port while the server is active with long logging. The server stops, and panel 0
// shows "max info logged" rather than "no logging" before "Proxy is off".
TEST(Ports, ChangeDeactivatesAndKeepsTheLogModeText) {
    Window w;
    w.form->RadioGroup1Click(2);
    w.form->Button1Click();
    ASSERT_TRUE(w.form->HTTPProxyServer1.Active());
    w.view.Forget();
    w.form->RadioGroup2Click(1);
    EXPECT_FALSE(w.form->HTTPProxyServer1.Active());
    EXPECT_EQ(w.view.StatusTexts(0), (std::vector<std::string>{"max info logged", "Proxy is off"}));
}

TEST(Run, OnATakenPortThenStop) {
    std::uint16_t port = 0;
    // The listener keeps this port open for the whole test, so Run's bind to it fails.
    testnet::Socket taken(apptest::ListenLoopback(port));
    Window w;
    w.form->HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", port}};
    // A request line present before Run shows that a failed Run leaves the list uncleared.
    w.view.requestLines = {"127.0.0.1>http://example.org/"};
    w.view.Forget();

    w.form->Button1Click();
    EXPECT_EQ(w.view.errors, std::vector<std::string>{kBindError});
    EXPECT_FALSE(w.form->HTTPProxyServer1.Active());
    EXPECT_EQ(w.view.status[0], "no logging");
    EXPECT_EQ(w.view.requestLines.size(), 1u);  // not cleared
    EXPECT_EQ(w.view.calls.back(), std::string("ShowErrorBox(") + kBindError + ")");
    // After the failure, the controls stay as Run set them: Run off, Stop on, groups and filters
    // off.
    EXPECT_FALSE(w.view.enabled[TControl::Button1]);
    EXPECT_TRUE(w.view.enabled[TControl::Button2]);
    for (TControl c : {TControl::RadioGroup1, TControl::RadioGroup2, TControl::RadioButton_filter1,
                       TControl::RadioButton_filter2, TControl::RadioButton_filter3})
        EXPECT_FALSE(w.view.enabled[c]);

    w.view.Forget();
    // Stop after the failed Run enables every control again except Stop itself.
    w.form->Button2Click();
    EXPECT_EQ(w.view.StatusTexts(0), std::vector<std::string>{"Proxy is off"});
    EXPECT_TRUE(w.view.errors.empty());
    for (auto [control, on] : w.view.enabled)
        EXPECT_EQ(on, control != TControl::Button2) << ControlName(control);
}

TEST(Stop, AFailureStillClearsConnectionsThenStops) {
    Window w;
    w.form->Button1Click();
    ASSERT_TRUE(w.form->HTTPProxyServer1.Active());
    // Throws from the ProcessPendingEvents that follows "deactivating server", which makes a step
    // inside the stop sequence fail.
    w.view.onProcessPendingEvents = [&] {
        if (w.view.status[0] == "deactivating server") throw std::runtime_error("injected failure");
    };
    w.view.Forget();
    w.form->Button2Click();
    // Work after the throw still reaches "clearing connections". However, "Proxy is off" never
    // appears and the buttons keep their running state.
    EXPECT_EQ(w.view.StatusTexts(0),
              (std::vector<std::string>{"stopping service", "try to stop listening",
                                        "deactivating server", "clearing connections"}));
    EXPECT_EQ(w.view.errors, std::vector<std::string>{"injected failure"});
    EXPECT_EQ(w.view.calls.back(), "ShowErrorBox(injected failure)");
    EXPECT_TRUE(w.view.enabled[TControl::Button2]);
    EXPECT_FALSE(w.view.enabled[TControl::Button1]);
    // Cleared before the Window is destroyed, so any later ProcessPendingEvents does not throw.
    w.view.onProcessPendingEvents = nullptr;
}

TEST(Exit, WritesOnlyWhenMoreThanOneLineIsPending) {
    struct Row {
        int pending;
        std::size_t files;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pending);
        Window w;
        w.Pending(row.pending);
        w.form->Menu_CloseClick();
        EXPECT_TRUE(w.view.closed);
        auto files = w.dir.LogFiles();
        ASSERT_EQ(files.size(), row.files);
        if (row.files) {
            EXPECT_EQ(apptest::CrLfLines(w.dir.Read(files[0])),
                      (std::vector<std::string>{"10.0.0.1;>;line0", "10.0.0.1;>;line1"}));
            EXPECT_EQ(w.form->PendingLogLines(), 0u);
        } else {
            EXPECT_EQ(w.form->PendingLogLines(), static_cast<std::size_t>(row.pending));
        }
    }
}

TEST(Exit, AndChangeOfPortWhenTheLogCannotBeWritten) {
    struct Row {
        const char* name;
        std::function<void(TForm1&)> action;
        bool closedExpected;
    } rows[] = {
        {"Exit", [](TForm1& f) { f.Menu_CloseClick(); }, false},
        {"change of port", [](TForm1& f) { f.RadioGroup2Click(2); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        FakeView view;
        // The subfolder "missing" is never created, so creating the log file inside it fails.
        const std::string folder = dir.Path() + "missing/";
        TForm1 form(view, folder, "");
        form.FormCreate();
        form.HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", 0}};
        form.Button1Click();  // Run off, Stop on: a failed change of port keeps them so
        {
            std::lock_guard<std::mutex> lock(form.LogLock);
            form.TempLog = {"a", "b", "c"};
        }
        auto enabledBefore = view.enabled;
        view.Forget();
        row.action(form);
        ASSERT_EQ(view.errors.size(), 1u);
        // The file name only has to fit kLogFileShape's digit layout, since its digits are not
        // fixed by the test.
        EXPECT_TRUE(apptest::Matches(view.errors[0], "Cannot create file \"" + folder +
                                                         apptest::kLogFileShape +
                                                         "\". No such file or directory"))
            << view.errors[0];
        // Neither action closes the window when the log cannot be written. The server is still
        // stopped, all three lines stay pending, and the controls keep the state Run gave them.
        EXPECT_EQ(view.closed, row.closedExpected);
        EXPECT_EQ(view.status[0], "try to save log");
        EXPECT_EQ(form.PendingLogLines(), 3u);
        EXPECT_FALSE(form.HTTPProxyServer1.Active());
        EXPECT_EQ(view.enabled, enabledBefore);
    }
}

TEST(Help, OpensTheHelpPageOnly) {
    Window w;
    w.view.Forget();
    w.form->Menu_HelpClick();
    // Help records only the opening of the address that was given to the TForm1 constructor.
    EXPECT_EQ(w.view.calls, std::vector<std::string>{"OpenInBrowser(file:///help/index.html)"});
}

TEST(Close, ByTheTitleBarStopsTheServerAndWritesNoLog) {
    Window w;
    w.form->Button1Click();
    // Reads the port back from the first binding after Run and connects an idle client there,
    // which the server must drop on close.
    const std::uint16_t port = w.form->HTTPProxyServer1.Bindings[0].Port;
    testnet::Socket idle(testnet::Connect(port));
    ASSERT_GE(idle.fd, 0);
    // Waits until the server holds that connection as a context, so teardown has a live connection
    // thread to end.
    ASSERT_TRUE(testnet::WaitFor([&] { return w.form->HTTPProxyServer1.Contexts.Count() == 1; }));
    w.Pending(5);
    w.form.reset();  // returns only once every connection thread has ended
    EXPECT_TRUE(testnet::WaitClosed(idle));
    // Unlike Exit, destroying the form writes no log, even with five lines pending.
    EXPECT_TRUE(w.dir.LogFiles().empty());
}

TEST(Start, FilterFileThatCannotBeOpened) {
    TempFolder dir;
    // A socket file exists and is no folder, yet no one can open it, not even root.
    const std::string path = dir.File("include.ini");
    // Binding an AF_UNIX socket at the include.ini path creates a socket file there. Opening that
    // file fails with "No such device or address".
    testnet::Socket unixSocket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zero-initialised and the path must be strictly shorter than sun_path, so a
    // terminating zero remains after the copy.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    FakeView view;
    TForm1 form(view, dir.Path(), "");
    form.FormCreate();
    EXPECT_EQ(view.errors, std::vector<std::string>{"Cannot open file \"" + path +
                                                    "\". No such device or address"});
    // Start still finishes: the status reaches "Set port, then *START*", the filter list stays
    // empty, and the filter buttons stay enabled, unlike when include.ini is missing.
    EXPECT_EQ(view.status[0], "Set port, then *START*");
    EXPECT_TRUE(form.FilterList.empty());
    EXPECT_TRUE(view.enabled[TControl::RadioButton_filter1]);
    EXPECT_TRUE(view.enabled[TControl::RadioButton_filter3]);
}
