// How much room the developer and model caches in the owner's home folder take, each
// with how it can be reclaimed; and the one bounded `du` run that the size reports share.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo::DiskReport {

struct Entry {
    std::string path;             // absolute
    std::optional<int64_t> bytes; // none when it was not measured
    std::string note;             // how to reclaim it; says so when the size was not measured

    friend bool operator==(const Entry&, const Entry&) = default;

    NORVO_CODING(Entry, path, bytes, note)
};

inline constexpr std::string_view notMeasuredNote = " (size not measured in time)";

// The candidates as (path under "~", note), in report order. Rows overlap: each is measured
// on its own.
const std::vector<std::pair<std::string_view, std::string_view>>& candidates();

// The candidates under `home` that exist, each measured with its own `timeout`, all at
// once; largest first, an unmeasured one counting as 0, equal sizes in table order.
std::vector<Entry> measure(double timeout, Clock& clock = SystemClock::shared(), const std::string& home = norvo::home());

// The size of `path` in kibibytes as `du -sk` reports it (also a partial total after
// permission errors); none when `du` cannot start, overruns `timeout` seconds (it is
// then killed with its process group) or prints no number.
std::optional<int64_t> measureKB(const std::string& path, double timeout, Clock& clock = SystemClock::shared());

// A size reader in the form of `measureKB`, so that callers can measure through a fake.
using Measurer = std::function<std::optional<int64_t>(const std::string& path, double timeout)>;
// `measureKB` on the system clock.
const Measurer& measurer();

}  // namespace norvo::DiskReport
