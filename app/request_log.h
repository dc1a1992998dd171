// The pending log's text rules and the writing of a log file, as functions that tests can
// call without a window. SaveTempLog, WriteLog, GetDom and ExtractHeader are TForm1 members.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The time separator named by a strftime time format: the literal text between its hour
// and its minute conversions ("%H.%M.%S" gives "."); ":" when the format shows none.
std::string TimeSeparatorFromFormat(std::string_view format);
// The current locale's time separator, from its time format (nl_langinfo(T_FMT)).
std::string LocaleTimeSeparator();

// Long-form time: hour, separator, minutes, ".", seconds, each two digits.
std::string FormatLogTime(const std::tm& local, std::string_view separator);
// "MM_DD-HH_MM_Proxy.log" for the given local time.
std::string LogFileName(const std::tm& local);

// The bytes of a log file: every line followed by CR LF, converted from the program's
// text (UTF-8) to codeset with '?' for what it cannot represent, after a UTF-8
// byte-order mark when codeset is UTF-8.
std::string LogFileBytes(const std::vector<std::string>& lines, const std::string& codeset);

// Writes lines to a new file named by the current local time in folder (which ends in a
// path separator), replacing any file of that name, and empties lines once the file is
// complete. Throws with "Cannot create file "<path>". <system text>" when the file cannot
// be created; lines are then left as they were.
void WriteLogFile(const std::string& folder, std::vector<std::string>& lines);
