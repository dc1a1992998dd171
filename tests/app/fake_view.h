// A recording view for the controller tests: keeps what a window would show, records every
// view call in order, and queues work handed to the UI thread until the test drains it
// (standing in for the event loop). Calls from any thread but the one that created it
// (other than PostToUIThread) are counted as faults.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_window.h"

inline const char* ControlName(TControl c) {
    switch (c) {
        case TControl::Button1:
            return "Button1";
        case TControl::Button2:
            return "Button2";
        case TControl::Button3:
            return "Button3";
        case TControl::RadioGroup1:
            return "RadioGroup1";
        case TControl::RadioGroup2:
            return "RadioGroup2";
        case TControl::RadioButton_filter1:
            return "RadioButton_filter1";
        case TControl::RadioButton_filter2:
            return "RadioButton_filter2";
        case TControl::RadioButton_filter3:
            return "RadioButton_filter3";
    }
    return "?";
}

class FakeView : public TMainView {
  public:
    FakeView() : uiThread_(std::this_thread::get_id()) {
        for (TControl c :
             {TControl::Button1, TControl::Button2, TControl::Button3, TControl::RadioGroup1,
              TControl::RadioGroup2, TControl::RadioButton_filter1, TControl::RadioButton_filter2,
              TControl::RadioButton_filter3})
            enabled[c] = true;
    }

    // What the window shows.
    std::string status[3];
    std::map<TControl, bool> enabled;
    std::vector<std::string> requestLines;
    int selected = -1;
    std::vector<std::u16string> filterList;
    bool filterListShown = false;
    TFilterListColor color = TFilterListColor::clWindowText;
    bool closed = false;
    std::vector<std::string> errors;
    std::vector<std::string> opened;

    // Every call, in order, as "Name(args)".
    std::vector<std::string> calls;
    // Panel and text of every SetStatusText, in order.
    std::vector<std::pair<int, std::string>> statusLog;
    std::atomic<int> offThreadCalls{0};
    // Runs inside every ProcessPendingEvents, before the queue is drained (fault injection).
    std::function<void()> onProcessPendingEvents;

    void SetStatusText(int panel, const std::string& text) override {
        Record("SetStatusText(" + std::to_string(panel) + "," + text + ")");
        status[panel] = text;
        statusLog.emplace_back(panel, text);
    }
    void EnableControl(TControl control, bool on) override {
        Record(std::string("EnableControl(") + ControlName(control) + "," + (on ? "on" : "off") +
               ")");
        enabled[control] = on;
    }
    void AddRequestLine(const std::string& text) override {
        Record("AddRequestLine(" + text + ")");
        requestLines.push_back(text);
    }
    int RequestLineCount() override {
        Record("RequestLineCount");
        return static_cast<int>(requestLines.size());
    }
    void ClearRequestList() override {
        Record("ClearRequestList");
        requestLines.clear();
        selected = -1;
    }
    void SelectRequestLine(int index) override {
        Record("SelectRequestLine(" + std::to_string(index) + ")");
        selected = index;
    }
    void ShowFilterList(const std::vector<std::u16string>& lines) override {
        Record("ShowFilterList");
        filterList = lines;
        filterListShown = true;
    }
    void SetFilterListColor(TFilterListColor c) override {
        Record("SetFilterListColor");
        color = c;
    }
    void ProcessPendingEvents() override {
        Record("ProcessPendingEvents");
        if (onProcessPendingEvents) onProcessPendingEvents();
        Drain();
    }
    void CloseMainWindow() override {
        Record("CloseMainWindow");
        closed = true;
    }
    void OpenInBrowser(const std::string& address) override {
        Record("OpenInBrowser(" + address + ")");
        opened.push_back(address);
    }
    void ShowErrorBox(const std::string& text) override {
        Record("ShowErrorBox(" + text + ")");
        errors.push_back(text);
    }
    void PostToUIThread(std::function<void()> work) override {
        std::lock_guard<std::mutex> guard(queueLock_);
        queue_.push_back(std::move(work));
    }

    // Runs the queued work on this (the UI) thread until none is left; returns how much ran.
    int Drain() {
        int ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> guard(queueLock_);
                if (queue_.empty()) return ran;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            ++ran;
        }
    }
    std::size_t Queued() {
        std::lock_guard<std::mutex> guard(queueLock_);
        return queue_.size();
    }

    // The texts set on one panel, in order.
    std::vector<std::string> StatusTexts(int panel) const {
        std::vector<std::string> out;
        for (const auto& [p, text] : statusLog)
            if (p == panel) out.push_back(text);
        return out;
    }
    void Forget() {
        calls.clear();
        statusLog.clear();
        errors.clear();
    }

  private:
    void Record(std::string call) {
        if (std::this_thread::get_id() != uiThread_) ++offThreadCalls;
        calls.push_back(std::move(call));
    }

    std::thread::id uiThread_;
    std::mutex queueLock_;
    std::deque<std::function<void()>> queue_;
};
