// The pending log: recording requests, writing log files, and the two text helpers.
#include "app/request_log.h"

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "app/main_window.h"
#include "app/request_filter.h"
#include "proxy/text_helpers.h"

// ------------------------------------------------------------------- time text

namespace {

// Walks a strftime format, expanding the composite conversions, and finds the literal
// text between an hour conversion and the minute conversion right after it.
class TSeparatorScan {
  public:
    std::optional<std::string> Scan(std::string_view format) {
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%') {
                Literal(format[i]);
                continue;
            }
            std::size_t j = i + 1;
            while (j < format.size() &&
                   std::string_view("_-0^#").find(format[j]) != std::string_view::npos)
                ++j;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
            if (j < format.size() && (format[j] == 'E' || format[j] == 'O')) ++j;
            if (j >= format.size()) break;
            i = j;
            std::optional<std::string> found;
            switch (format[j]) {
                case '%':
                    Literal('%');
                    break;
                case 'n':
                    Literal('\n');
                    break;
                case 't':
                    Literal('\t');
                    break;
                case 'T':
                    found = Scan("%H:%M:%S");
                    break;
                case 'R':
                    found = Scan("%H:%M");
                    break;
                case 'r':
                    found = Scan("%I:%M:%S %p");
                    break;
                default:
                    found = Conversion(format[j]);
                    break;
            }
            if (found) return found;
        }
        return std::nullopt;
    }

  private:
    void Literal(char c) {
        if (afterHour_) text_ += c;
    }
    std::optional<std::string> Conversion(char c) {
        if (afterHour_ && c == 'M') return text_;
        afterHour_ = c == 'H' || c == 'I' || c == 'k' || c == 'l';
        text_.clear();
        return std::nullopt;
    }

    bool afterHour_ = false;
    std::string text_;
};

std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

std::tm LocalNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace

std::string TimeSeparatorFromFormat(std::string_view format) {
    std::optional<std::string> separator = TSeparatorScan().Scan(format);
    return separator && !separator->empty() ? *separator : ":";
}

std::string LocaleTimeSeparator() {
    std::string format = nl_langinfo(T_FMT);
    // Locales whose time format is the 12-hour one name it by %r.
    if (std::size_t r = format.find("%r"); r != std::string::npos)
        format.replace(r, 2, nl_langinfo(T_FMT_AMPM));
    std::string separator = TimeSeparatorFromFormat(format);
    // The locale's text is in its narrow encoding; the program's own text is UTF-8.
    return ConvertEncoding(separator, NarrowCodesetName(), "UTF-8", "?").value_or(separator);
}

std::string FormatLogTime(const std::tm& local, std::string_view separator) {
    std::string text = TwoDigits(local.tm_hour);
    text += separator;
    text += TwoDigits(local.tm_min);
    text += '.';
    text += TwoDigits(local.tm_sec);
    return text;
}

std::string LogFileName(const std::tm& local) {
    return TwoDigits(local.tm_mon + 1) + "_" + TwoDigits(local.tm_mday) + "-" +
           TwoDigits(local.tm_hour) + "_" + TwoDigits(local.tm_min) + "_Proxy.log";
}

// ------------------------------------------------------------------ log files

std::string LogFileBytes(const std::vector<std::string>& lines, const std::string& codeset) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    if (IsUtf8Codeset(codeset)) return "\xEF\xBB\xBF" + text;
    return ConvertEncoding(text, "UTF-8", codeset, "?").value_or(text);
}

void WriteLogFile(const std::string& folder, std::vector<std::string>& lines) {
    const std::string path = folder + LogFileName(LocalNow());
    const std::string bytes = LogFileBytes(lines, NarrowCodesetName());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("Cannot create file \"" + path + "\". " + SystemErrorText(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error("Cannot write file \"" + path + "\". " + SystemErrorText(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw std::runtime_error("Cannot write file \"" + path + "\". " + SystemErrorText(errno));
    lines.clear();
}

// --------------------------------------------------------------- TForm1 side

void TForm1::SaveTempLog(const std::string& IP, const std::string& marker, const std::string& URL,
                         const THeaderList& Headers) {
    const std::tm local = LocalNow();
    const int mode = LogMode.load();
    const std::string url = MaskTargetPassword(URL);
    std::lock_guard<std::mutex> lock(LogLock);
    if (mode == 1) {
        std::string domain = GetDom(url);
        if (LastDomain != domain) TempLog.push_back(IP + ";" + marker + ";" + domain);
        LastDomain = std::move(domain);
    } else if (mode == 2) {
        TempLog.push_back(FormatLogTime(local, LocaleTimeSeparator()) + ";" + IP + ";" + marker +
                          ";" + url + ";" + ExtractHeader(Headers, "User-Agent: "));
    }
    // Also when no line was added: a batch that could not be written is tried again.
    if (TempLog.size() > 500) WriteLogFile(ExeFolder, TempLog);
}

void TForm1::WriteLog() {
    std::lock_guard<std::mutex> lock(LogLock);
    WriteLogFile(ExeFolder, TempLog);
}

namespace {

// One left-to-right pass removing every occurrence of pattern, ASCII letter case ignored;
// an occurrence that only arises from a removal stays.
std::string RemoveAllNoCase(std::string_view text, std::string_view pattern) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (StartsWithTextAscii(text.substr(i), pattern)) {
            i += pattern.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string TForm1::GetDom(const std::string& url) {
    std::string rest = RemoveAllNoCase(RemoveAllNoCase(url, "http://"), "www.");
    return rest.substr(0, rest.find('/'));
}

std::string TForm1::ExtractHeader(const THeaderList& headers, const std::string& name) {
    std::string result = "n/a";
    for (const auto& line : headers)
        if (line.size() >= name.size() && line.compare(0, name.size(), name) == 0)
            result = line.substr(name.size());
    return result;
}
