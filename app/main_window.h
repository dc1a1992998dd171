// The main window's controller (TForm1) and the abstract view it drives.
// No GUI toolkit here: the Qt window and the console front end implement TMainView.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/proxy_server.h"

// The controls the controller enables and disables.
enum class TControl {
    Button1,  // "&Run"
    Button2,  // "&Stop"
    Button3,  // "E&xit"
    RadioGroup1,  // log mode
    RadioGroup2,  // port
    RadioButton_filter1,
    RadioButton_filter2,
    RadioButton_filter3,
};

// Text colour of the filter list.
enum class TFilterListColor {
    clWindowText,  // the system's window-text colour
    clGreen,       // RGB (0, 128, 0)
    clRed,         // RGB (255, 0, 0)
};

// The window as the controller sees it. Every operation runs on the UI thread, except
// PostToUIThread, which any thread may call and which never waits.
class TMainView {
public:
    virtual ~TMainView() = default;

    virtual void SetStatusText(int panel, const std::string& text) = 0;
    virtual void EnableControl(TControl control, bool on) = 0;
    virtual void AddRequestLine(const std::string& text) = 0;
    virtual int RequestLineCount() = 0;
    virtual void ClearRequestList() = 0;
    virtual void SelectRequestLine(int index) = 0;
    virtual void ShowFilterList(const std::vector<std::u16string>& lines) = 0;
    virtual void SetFilterListColor(TFilterListColor color) = 0;
    virtual void ProcessPendingEvents() = 0;
    virtual void CloseMainWindow() = 0;
    virtual void OpenInBrowser(const std::string& address) = 0;
    virtual void ShowErrorBox(const std::string& text) = 0;

    // Hands work to the UI thread and returns at once; the UI thread runs it from its
    // event loop or from the next ProcessPendingEvents.
    virtual void PostToUIThread(std::function<void()> work) = 0;
};

// Filter modes, by the captions of their buttons.
enum TFilterMode { fmIgnoreList = 0, fmForwardListedOnly = 1, fmBlockListed = 2 };

class TForm1 {
public:
    // exeFolder: the folder of the running executable, ending in a path separator;
    // include.ini is read from it and log files are written to it.
    TForm1(TMainView& view, std::string exeFolder, std::string helpPageAddress);
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    THTTPProxyServer HTTPProxyServer1;

    // Main window and proxy control.
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Menu_CloseClick();
    void Menu_HelpClick();
    void RadioGroup1Click(int itemIndex);  // a different log mode was chosen
    void RadioGroup2Click(int itemIndex);  // a different port was chosen
    void ChangeParams();

    // Request filter and request hook.
    void readfilter();
    bool isListed(const std::u16string& url) const;
    void RadioButton_filter1Click();
    void RadioButton_filter2Click();
    void RadioButton_filter3Click();
    void HTTPProxyServer1Connect(TServerContext& AContext);
    void HTTPProxyServer1HTTPBeforeCommand(THTTPProxyServerContext& AContext);
    void HTTPProxyServer1HTTPResponse(THTTPProxyServerContext& AContext);
    void HTTPProxyServer1HTTPDocument(THTTPProxyServerContext& AContext, std::unique_ptr<TStream>& VStream);

    // Request log.
    void SaveTempLog(const std::string& IP, const std::string& marker, const std::string& URL,
                     const THeaderList& Headers);
    void WriteLog();
    static std::string GetDom(const std::string& url);
    static std::string ExtractHeader(const THeaderList& headers, const std::string& name);
    // Lines in TempLog, read under LogLock.
    std::size_t PendingLogLines();

    // The choices the hooks read on connection threads; they change only while the proxy
    // is off (Run disables their controls first).
    std::atomic<int> LogMode{0};          // selected item of RadioGroup1
    std::atomic<int> PortItem{0};         // selected item of RadioGroup2
    std::atomic<int> FilterMode{fmIgnoreList};
    std::vector<std::u16string> FilterList;

    // Pending log.
    std::vector<std::string> TempLog;
    std::string LastDomain;
    std::mutex LogLock;

    const std::string ExeFolder;
    const std::string HelpPageAddress;

private:
    TMainView& view_;
};
