/*
 * Sizes known cache folders by running du on each and turns the results into a sorted report.
 * measure() expands the candidate table under the home folder, drops the paths that do not exist,
 * and calls measureKB() for the rest concurrently; a failed reading keeps its row, with a note
 * instead of a size. measurer() wraps the same measureKB() for callers that take a size reader as
 * a value.
 */
#include "NorvoCore/Workload/DiskReport.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <sys/stat.h>

namespace norvo::DiskReport {

// Because rows overlap, the sizes must not be summed: the Homebrew and pip downloads lie inside
// ~/Library/Caches and count there as well.
const std::vector<std::pair<std::string_view, std::string_view>>& candidates() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"~/Library/Developer/Xcode/DerivedData", "Xcode build products; rebuilt on next build"},
        {"~/Library/Developer/CoreSimulator/Devices",
         "simulator devices; `xcrun simctl delete unavailable` removes stale ones"},
        {"~/Library/Developer/CoreSimulator/Caches", "simulator caches; regenerated"},
        {"~/Library/Developer/Xcode/iOS DeviceSupport", "device symbols; re-downloaded when a device connects"},
        {"~/Library/Developer/Xcode/watchOS DeviceSupport", "device symbols; re-downloaded when a device connects"},
        {"~/Library/Developer/Xcode/Archives", "app archives; keep the ones of released builds"},
        {"~/Library/Caches", "app caches; mostly regenerated"},
        {"~/Library/Caches/Homebrew", "Homebrew downloads; `brew cleanup`"},
        {"~/Library/pnpm/store", "pnpm store; `pnpm store prune`"},
        {"~/.npm/_cacache", "npm cache; `npm cache clean --force`"},
        {"~/Library/Caches/pip", "pip cache; `pip cache purge`"},
        {"~/.cache/huggingface", "downloaded models; re-downloaded on use"},
        {"~/.ollama/models", "Ollama models; `ollama rm <model>`"},
        {"~/.Trash", "Trash; emptying it is the owner's decision"},
    };
    return table;
}

std::optional<int64_t> measureKB(const std::string& path, double timeout, Clock& clock) {
    // A path that starts with "-" would be read as an option.
    const std::string operand = path.starts_with('-') ? "./" + path : path;
    const Bounded::Result result = Bounded::run(ToolPaths::path("/usr/bin/du"), {"-sk", operand}, timeout, clock);
    // Only a failed start or a timeout is tested, not the exit status of du, so a total printed
    // despite unreadable folders still counts.
    if (result.pid == 0 || result.timedOut) return std::nullopt;
    const std::string text =
        decodingUTF8(std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
    const auto start = text.find_first_not_of('\t');
    if (start == std::string::npos) return std::nullopt;
    // For output made of 1234, a tab and the path, the piece is 1234.
    const auto end = std::min(text.find('\t', start), text.size());
    const std::string_view piece = std::string_view(text).substr(start, end - start);
    int64_t kibibytes = 0;
    const auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), kibibytes);
    // The whole piece must parse as a number; digits followed by anything else count as no
    // reading.
    if (error != std::errc{} || last != piece.data() + piece.size()) return std::nullopt;
    return kibibytes;
}

const Measurer& measurer() {
    static const Measurer measure = [](const std::string& path, double timeout) { return measureKB(path, timeout); };
    return measure;
}

std::vector<Entry> measure(double timeout, Clock& clock, const std::string& home) {
    std::vector<std::pair<std::string, std::string_view>> kept;
    for (const auto& [path, note] : candidates()) {
        std::string full = std::string(path);
        // The search resumes after the inserted text, so a ~ within home itself is not expanded
        // again, which could go on without end.
        for (auto at = full.find('~'); at != std::string::npos; at = full.find('~', at + home.size()))
            full.replace(at, 1, home);
        struct stat info {};
        if (::stat(full.c_str(), &info) == 0) kept.emplace_back(std::move(full), note);
    }

    // One slot per kept path lets the measurements finish in any order and still leaves the rows
    // in table order, which the stable sort below needs for its ties.
    std::vector<Entry> entries(kept.size());
    std::mutex lock;
    concurrentPerform(kept.size(), [&](std::size_t index) {
        const auto& [path, note] = kept[index];
        const auto kibibytes = measureKB(path, timeout, clock);
        Entry entry{path, std::nullopt, std::string(note)};
        constexpr int64_t most = std::numeric_limits<int64_t>::max() / 1024;
        // The clamp keeps the product within int64_t: the largest count let through is
        // 9007199254740991, which gives 9223372036854774784 bytes.
        if (kibibytes) entry.bytes = std::clamp(*kibibytes, -most, most) * 1024;
        else entry.note += notMeasuredNote;
        std::lock_guard guard(lock);
        entries[index] = std::move(entry);
    });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.bytes.value_or(0) > b.bytes.value_or(0); });
    return entries;
}

}  // namespace norvo::DiskReport
