// The filter list (include.ini) and the text rules of the request hook, as pure functions
// so that they can be tested without a window. The hooks themselves are TForm1 members.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's narrow encoding as an iconv name: the locale's codeset, except that a 7-bit
// codeset (the C/POSIX locale) is taken as ISO-8859-1 so that every byte is some character.
std::string NarrowCodesetName();
// True for the names under which iconv knows UTF-8.
bool IsUtf8Codeset(const std::string& codeset);

// Converts text between two iconv encodings. A sequence that is invalid in the source or
// that the target cannot represent becomes replacement (already in the target encoding)
// and conversion goes on, so no input is ever an error. Nothing when iconv does not know
// one of the two encodings.
std::optional<std::string> ConvertEncoding(std::string_view bytes, const std::string& from,
                                           const std::string& to, std::string_view replacement);

// Bytes in the given encoding to UTF-16; invalid sequences become U+FFFD.
std::u16string DecodeToUtf16(std::string_view bytes, const std::string& codeset);
// Bytes in the system's narrow encoding to UTF-16.
std::u16string DecodeNarrow(std::string_view bytes);
// The program's own text (UTF-8) to UTF-16.
std::u16string Utf8ToUtf16(std::string_view text);

// The whole content of include.ini to text: a UTF-8, UTF-16 LE or UTF-16 BE byte-order mark
// (tested in that order, not part of the text), else the system's narrow encoding.
std::u16string DecodeFilterFile(std::string_view bytes);
// Text to entries: CR, LF and CR LF end a line; NUL ends the text; a line end at the very
// end adds no empty entry; entries are taken exactly as they stand.
std::vector<std::u16string> SplitFilterLines(std::u16string_view text);
// Both of the above.
std::vector<std::u16string> ParseFilterFile(std::string_view bytes);

// True when some non-empty entry occurs in url as an exact run of UTF-16 code units.
bool ListMatches(const std::vector<std::u16string>& list, std::u16string_view url);

// A target with the password of its user-info (scheme://user:password@host...) replaced by
// "***", for showing and logging; anything else is returned unchanged.
std::string MaskTargetPassword(std::string_view target);

// The operating system's text for an error number.
std::string SystemErrorText(int error);
