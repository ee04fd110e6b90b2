// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The %q form of a string: in double quotes; '"' and '\' get a backslash;
// \a \b \f \n \r \t \v stand for those controls; other non-printable
// ASCII and each invalid UTF-8 byte are written \xNN, other non-printable
// characters \uNNNN or \UNNNNNNNN; printable characters stay as they are.
std::string Quote(std::string_view s);

// Removes leading and trailing characters with the Unicode White_Space
// property (ASCII white space, NEL, NBSP, U+2000..U+200A, U+2028/9 and so on).
std::string_view TrimSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or nullopt for an invalid byte (then length 1 is to be skipped).
struct Rune {
  char32_t code;
  int size;
};
std::optional<Rune> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);
// Whether every character of s is a digit HexEncode writes (true when empty).
bool IsLowerHex(std::string_view s);
// The value of a hexadecimal digit of either case; -1 for any other char.
int HexDigitValue(char c);

// Parses a whole string as a decimal signed 64-bit integer.
std::optional<int64_t> ParseInt64(std::string_view s);

// A base URL without its trailing slashes.
std::string TrimTrailingSlashes(std::string_view url);

// Lists joined with single spaces inside square brackets ("%v" of a list).
std::string FormatList(const std::vector<std::string>& items);

}  // namespace platform
