// The window's view operations on a terminal: panel texts and request lines go to
// standard output one line each; error boxes go to standard error.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_window.h"

class TConsoleView : public TMainView {
public:
    TConsoleView(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

    void SetStatusText(int panel, const std::string& text) override;
    void EnableControl(TControl, bool) override {}
    void AddRequestLine(const std::string& text) override;
    int RequestLineCount() override { return requestLines_; }
    void ClearRequestList() override { requestLines_ = 0; }
    void SelectRequestLine(int) override {}
    void ShowFilterList(const std::vector<std::u16string>& lines) override;
    void SetFilterListColor(TFilterListColor) override {}
    void ProcessPendingEvents() override;
    void CloseMainWindow() override;
    void OpenInBrowser(const std::string&) override {}
    void ShowErrorBox(const std::string& text) override;
    void PostToUIThread(std::function<void()> work) override;

    // Runs posted work until CloseMainWindow (or Quit) is called.
    void RunEventLoop();
    // Ends the event loop without the Exit steps.
    void Quit();
    bool Closed() const;
    int ErrorCount() const { return errors_; }
    // Shown instead of the window's port text when listening on a port of the user's own.
    std::string PortText;
    // A line of our own on standard output.
    void Say(const std::string& line);

private:
    std::FILE* out_;
    std::FILE* err_;
    int requestLines_ = 0;
    int errors_ = 0;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;
    bool inBatch_ = false;  // only the event loop's thread reads or writes it
};
