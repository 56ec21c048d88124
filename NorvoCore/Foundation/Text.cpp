#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <cstring>

// The helpers that need no library. Those that call ICU are in Unicode.cpp, those that
// call libuuid in TextUUID.cpp: the fan helper's part of the library holds this file
// alone, and so links neither.
namespace norvo {

std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(text);
    std::string result;
    for (std::size_t start = 0;;) {
        const std::size_t found = text.find(target, start);
        result += text.substr(start, found - start);
        if (found == std::string_view::npos) return result;
        result += replacement;
        start = found + target.size();
    }
}

std::string shellQuoted(std::string_view text) {
    // A quote inside ends the quoted text, adds an escaped quote and opens it again.
    return "'" + replacingOccurrences(text, "'", R"('\'')") + "'";
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto end = text.find(separator);
        if (const auto piece = text.substr(0, end); !piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) text += separator;
        text += parts[index];
    }
    return text;
}

std::string_view trimmed(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string systemErrorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

}  // namespace norvo
