// Text helpers that must respect UTF-8 and what a person sees as one character.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The user-perceived characters of the text, in order, as views into it.
std::vector<std::string_view> characters(std::string_view text);

// The first `count` user-perceived characters; never cuts inside a character.
std::string characterPrefix(std::string_view text, std::size_t count);

// The first `count` characters, followed by `ellipsis` when the text was longer.
std::string truncatedCharacters(std::string_view text, std::size_t count, std::string_view ellipsis = "…");

// A new random UUID in upper-case canonical form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string newUUID();

// The UUID text (8-4-4-4-12 hexadecimal digits, either case) in upper-case canonical form;
// nothing when the text is not one.
std::optional<std::string> canonicalUUID(std::string_view text);

// Lower-casing of ASCII letters only, for rules that ask no more.
std::string asciiLower(std::string_view text);
// Upper-casing of ASCII letters only.
std::string asciiUpper(std::string_view text);

// Every occurrence of `target` (not empty) replaced by `replacement`, left to right.
std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement);

// Full Unicode lower-casing (root locale), as the system's own `lowercased()`.
std::string lowercased(std::string_view text);

// The pieces of `text` between `separator`s, empty ones dropped: the non-empty lines of a
// command's output, the components of a path.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

// The parts with `separator` between every two of them.
std::string joined(std::span<const std::string> parts, std::string_view separator);

// The characters that C's isspace takes for white space in the C locale.
inline constexpr std::string_view asciiWhitespace = " \t\n\r\v\f";

// The text without any of `characters` at its start and end.
std::string_view trimmed(std::string_view text, std::string_view characters);

// The text between double quotes, for messages.
inline std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The text as one word of a shell command, read back exactly as it is: in single quotes,
// each quote inside written as '\''.
std::string shellQuoted(std::string_view text);

// An ASCII digit, whatever the process locale.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The system's text for an error number (thread-safe, unlike strerror).
std::string systemErrorText(int error);

// The bytes as UTF-8 text, each ill-formed sequence (maximal subpart) replaced with U+FFFD.
std::string decodingUTF8(std::string_view bytes);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF) to `out`.
void appendUTF8(std::string& out, char32_t code);

// Plain text order: the code points of the two texts' canonical (NFC) forms, so that
// canonically equivalent texts are equal. No case folding, no locale. Negative, zero or
// positive as `a` sorts before, with or after `b`.
int compareCanonically(std::string_view a, std::string_view b);

}  // namespace norvo
