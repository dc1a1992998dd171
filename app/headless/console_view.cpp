#include "app/headless/console_view.h"

namespace {
std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
}  // namespace

void TConsoleView::Say(const std::string& line) {
    std::fprintf(out_, "%s\n", line.c_str());
    // Within a batch of posted work the batch's end flushes, once for all its lines.
    if (!inBatch_) std::fflush(out_);
}

void TConsoleView::SetStatusText(int panel, const std::string& text) {
    Say("status" + std::to_string(panel) + ": " + (panel == 2 && !PortText.empty() ? PortText : text));
}

void TConsoleView::AddRequestLine(const std::string& text) {
    ++requestLines_;
    Say(text);
}

void TConsoleView::ShowFilterList(const std::vector<std::u16string>& lines) {
    for (const auto& l : lines) Say("filter: " + Utf16ToUtf8(l));
}

void TConsoleView::ShowErrorBox(const std::string& text) {
    ++errors_;
    std::fprintf(err_, "error: %s\n", text.c_str());
    std::fflush(err_);
}

void TConsoleView::PostToUIThread(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(work));
        // Only an empty queue can have the loop asleep: otherwise it is still at work and
        // takes this with the rest, and a wake-up per request line would be wasted.
        if (queue_.size() > 1) return;
    }
    wake_.notify_one();
}

void TConsoleView::ProcessPendingEvents() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void TConsoleView::CloseMainWindow() { Quit(); }

void TConsoleView::Quit() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    wake_.notify_all();
}

bool TConsoleView::Closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

void TConsoleView::RunEventLoop() {
    std::deque<std::function<void()>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) return;  // closed and drained
            batch.swap(queue_);
        }
        // Everything posted meanwhile, in order; its lines leave together before any wait.
        inBatch_ = true;
        for (auto& work : batch) work();
        batch.clear();
        inBatch_ = false;
        std::fflush(out_);
    }
}
