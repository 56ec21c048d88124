/*
 * Reads sysfs attributes and lists folders in natural order, where an empty optional stands for
 * anything that can't be read or parsed. The number reader builds on the text reader, and the
 * folder listing is sorted with the same comparison that callers can use on their own. Nothing is
 * cached, so each call sees the files as they are then.
 */
#include "NorvoCore/Platform/Linux/SysAttributes.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace norvo::SysAttributes {

std::optional<std::string> text(const std::filesystem::path& file) {
    auto content = readFile(file);
    if (!content) return std::nullopt;
    // An empty file gives an empty string, which callers can tell from an unreadable one.
    if (!content->empty() && content->back() == '\n') content->pop_back();
    return content;
}

std::optional<int64_t> integer(const std::filesystem::path& file) {
    const auto content = text(file);
    if (!content) return std::nullopt;
    const auto first = content->find_first_not_of(" \t\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = content->find_last_not_of(" \t\n");
    int64_t value = 0;
    const char* begin = content->data() + first;
    const char* end = content->data() + last + 1;
    // from_chars skips no blanks itself, hence the trimmed range: " 42\n" is parsed from index 1
    // up to 3. A rest such as in "12 kB", or a number beyond 64 bits, gives nothing.
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            // Without leading zeros, the longer run is the larger number.
            std::size_t startA = i, startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            const std::string_view runA(a.data() + startA, endA - startA);
            const std::string_view runB(b.data() + startB, endB - startB);
            // Runs are compared as text, so no length can overflow: "sg2" against "sg10" is
            // decided here by 1 < 2 digits.
            if (runA.size() != runB.size()) return runA.size() < runB.size();
            if (runA != runB) return runA < runB;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    // Names such as "sg01" and "sg1" tie up to here; plain order keeps them distinct, so sorting
    // stays repeatable.
    return a < b;
}

std::optional<std::vector<std::string>> entries(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end one and stops the loop, so without this
    // check a partial list would pass as complete.
    if (error) return std::nullopt;
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

}  // namespace norvo::SysAttributes
