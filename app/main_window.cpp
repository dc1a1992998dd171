// The main window's controller: start, Run, Stop, Exit, the two choice groups and Help.
#include "app/main_window.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace {

// Port for each item of the port group, in the group's order: PortItem 1 selects 8080.
constexpr std::uint16_t kPorts[] = {3128, 8080, 8888};

// A user action stops where it failed; its message goes to an error box and the window
// goes on running.
template <class F>
void RunAction(TMainView& view, F&& action) {
    // Only std::exception and its subclasses are caught; anything else thrown leaves RunAction.
    try {
        action();
    } catch (const std::exception& e) {
        view.ShowErrorBox(e.what());
    }
}

}  // namespace

// The hooks capture this, which is why TForm1 can be neither copied nor assigned: a copy's server
// would call back into the original.
TForm1::TForm1(TMainView& view, std::string exeFolder, std::string helpPageAddress)
    : ExeFolder(std::move(exeFolder)), HelpPageAddress(std::move(helpPageAddress)), view_(view) {
    HTTPProxyServer1.OnConnect = [this](TServerContext& c) { HTTPProxyServer1Connect(c); };
    HTTPProxyServer1.OnHTTPBeforeCommand = [this](THTTPProxyServerContext& c) {
        HTTPProxyServer1HTTPBeforeCommand(c);
    };
    HTTPProxyServer1.OnHTTPResponse = [this](THTTPProxyServerContext& c) {
        HTTPProxyServer1HTTPResponse(c);
    };
    HTTPProxyServer1.OnHTTPDocument = [this](THTTPProxyServerContext& c,
                                             std::unique_ptr<TStream>& stream) {
        HTTPProxyServer1HTTPDocument(c, stream);
    };
}

TForm1::~TForm1() {
    // The hooks use members that are destroyed before the server: end every connection
    // thread first. Closing the window this way writes no log.
    try {
        // Exceptions are swallowed because a destructor must not throw.
        HTTPProxyServer1.SetActive(false);
    } catch (...) {
    }
}

// Sets the state before any Run: Run enabled, Stop disabled, whole-document transfer, port item 0
// (3128) and an empty pending log. TempLog is cleared under LogLock, the lock PendingLogLines
// reads it under. Callers that want other settings must apply them after this, since it overwrites
// them.
void TForm1::FormCreate() {
    RunAction(view_, [this] {
        view_.EnableControl(TControl::Button1, true);
        view_.EnableControl(TControl::Button2, false);
        HTTPProxyServer1.DefaultTransferMode = tmFullDocument;
        PortItem = 0;
        ChangeParams();
        view_.SetStatusText(0, "Set port, then *START*");
        {
            std::lock_guard<std::mutex> lock(LogLock);
            TempLog.clear();
        }
        readfilter();
    });
}

// A LogMode outside 0..2 leaves panel 0 as it was, and a PortItem outside 0..2 keeps the previous
// DefaultPort. With PortItem 2, DefaultPort becomes 8888 and panel 2 reads "port: 8888".
void TForm1::ChangeParams() {
    switch (LogMode.load()) {
        case 0:
            view_.SetStatusText(0, "no logging");
            break;
        case 1:
            view_.SetStatusText(0, "only domains logged");
            break;
        case 2:
            view_.SetStatusText(0, "max info logged");
            break;
        default:
            break;
    }
    const int item = PortItem.load();
    if (item >= 0 && item < 3) HTTPProxyServer1.DefaultPort = kPorts[item];
    view_.ProcessPendingEvents();
    view_.SetStatusText(2, "port: " + std::to_string(HTTPProxyServer1.DefaultPort));
}

// The choice controls are disabled before SetActive(true) because the hooks read the choices on
// connection threads, and those may change only while the proxy is off. If SetActive throws, the
// rest is skipped: the status stays "try to start", Stop stays enabled and the request list keeps
// its lines.
void TForm1::Button1Click() {
    RunAction(view_, [this] {
        view_.SetStatusText(0, "try to start");
        view_.EnableControl(TControl::Button1, false);
        view_.EnableControl(TControl::Button2, true);
        view_.ProcessPendingEvents();
        ChangeParams();
        for (TControl c :
             {TControl::RadioGroup1, TControl::RadioGroup2, TControl::RadioButton_filter1,
              TControl::RadioButton_filter2, TControl::RadioButton_filter3})
            view_.EnableControl(c, false);
        HTTPProxyServer1.SetActive(true);
        view_.ProcessPendingEvents();
        view_.SetStatusText(0, "Proxy is active");
        view_.ClearRequestList();
    });
}

void TForm1::Button2Click() {
    RunAction(view_, [this] {
        if (HTTPProxyServer1.Active()) {
            view_.SetStatusText(0, "stopping service");
            // A failure while stopping is held so that the connection list is still cleared. It is
            // then rethrown and shown by RunAction, and the controls are not re-enabled.
            std::exception_ptr failure;
            try {
                view_.SetStatusText(0, "try to stop listening");
                view_.ProcessPendingEvents();
                HTTPProxyServer1.StopListening();
                view_.SetStatusText(0, "deactivating server");
                view_.ProcessPendingEvents();
                HTTPProxyServer1.SetActive(false);
            } catch (...) {
                failure = std::current_exception();
            }
            // Runs after a failure too, before the failure is passed on.
            view_.SetStatusText(0, "clearing connections");
            view_.ProcessPendingEvents();
            HTTPProxyServer1.Contexts.Clear();
            if (failure) std::rethrow_exception(failure);
        }
        view_.ProcessPendingEvents();
        view_.EnableControl(TControl::Button2, false);
        view_.EnableControl(TControl::Button1, true);
        for (TControl c :
             {TControl::RadioGroup1, TControl::RadioGroup2, TControl::RadioButton_filter1,
              TControl::RadioButton_filter2, TControl::RadioButton_filter3})
            view_.EnableControl(c, true);
        view_.SetStatusText(0, "Proxy is off");
    });
}

// Takes the same path as the Exit menu item.
void TForm1::Button3Click() {
    Menu_CloseClick();
}

// Stops the server before the log is written, and writes the pending log only when it holds more
// than one line. If WriteLog throws, RunAction reports it and CloseMainWindow is skipped, so the
// window stays open; the headless front end checks Closed for exactly this case.
void TForm1::Menu_CloseClick() {
    RunAction(view_, [this] {
        if (HTTPProxyServer1.Active()) {
            view_.SetStatusText(0, "try to stop server");
            HTTPProxyServer1.SetActive(false);
        }
        view_.ProcessPendingEvents();
        if (PendingLogLines() > 1) {
            view_.SetStatusText(0, "try to save log");
            WriteLog();
        }
        view_.ProcessPendingEvents();
        view_.CloseMainWindow();
    });
}

void TForm1::Menu_HelpClick() {
    RunAction(view_, [this] { view_.OpenInBrowser(HelpPageAddress); });
}

void TForm1::RadioGroup1Click(int itemIndex) {
    // Stored before RunAction, so the choice holds even if ChangeParams fails.
    LogMode = itemIndex;
    RunAction(view_, [this] { ChangeParams(); });
}

// Choosing a port turns the proxy off: the server is deactivated, its bindings are emptied and
// ChangeParams sets DefaultPort from the new item. The pending log is then written as on Exit, and
// Run is enabled again.
void TForm1::RadioGroup2Click(int itemIndex) {
    PortItem = itemIndex;
    RunAction(view_, [this] {
        HTTPProxyServer1.SetActive(false);
        view_.ProcessPendingEvents();
        HTTPProxyServer1.Bindings.clear();
        view_.ProcessPendingEvents();
        ChangeParams();
        view_.ProcessPendingEvents();
        if (PendingLogLines() > 1) {
            view_.SetStatusText(0, "try to save log");
            WriteLog();
        }
        view_.ProcessPendingEvents();
        view_.EnableControl(TControl::Button1, true);
        view_.EnableControl(TControl::Button2, false);
        view_.SetStatusText(0, "Proxy is off");
    });
}

// Taken under LogLock, the lock FormCreate holds while clearing TempLog.
std::size_t TForm1::PendingLogLines() {
    std::lock_guard<std::mutex> lock(LogLock);
    return TempLog.size();
}
