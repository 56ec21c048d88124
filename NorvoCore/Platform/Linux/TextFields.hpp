// Small parsers of the kernel's text files (/proc, /sys), shared by the Linux readers.
#pragma once
#include "NorvoCore/Foundation/Files.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace norvo::linux_text {

inline std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Fields separated by runs of spaces and tabs.
inline std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t");
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return fields;
}

inline std::string trimmed(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\n");
    return std::string(text.substr(start, end - start + 1));
}

// The whole text as one number, or nothing.
template <class Number>
std::optional<Number> number(std::string_view text, int base = 10) {
    Number value{};
    std::from_chars_result result{};
    if constexpr (std::is_integral_v<Number>) result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    else result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The number a text holds alone (blanks around it allowed; "0x" before a hexadecimal one).
inline std::optional<int64_t> integerIn(const std::optional<std::string>& text, int base = 10) {
    if (!text) return std::nullopt;
    std::string value = trimmed(*text);
    if (base == 16 && value.starts_with("0x")) value.erase(0, 2);
    return number<int64_t>(value, base);
}

// The number a kernel file holds alone.
inline std::optional<int64_t> readInteger(const std::filesystem::path& file, int base = 10) {
    return integerIn(readFile(file), base);
}

}  // namespace norvo::linux_text
