/*
 * Turns the system's power-source dictionaries into one reading of the main source, and the text
 * of pmset into shutdown thresholds. The path runs from descriptions through main and
 * fromDescription, which look keys up through PowerKeys. Then current adds the thresholds, but
 * only to a UPS reading, so a machine with just an internal battery starts no tool for them. The
 * thresholds come from the shared cache, which runs the tool and parses its text when its entry is
 * too old. upsOnBattery takes the same path but stops before the thresholds.
 */
#include "NorvoCore/Measure/PowerReading.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace norvo {
namespace {

// pmset prints at once; a hung one must not hold every sensor reading behind the lock.
constexpr double pmsetDeadline = 10;

// The words of a line, split at every character with the White_Space property.
std::vector<std::string_view> unicodeWords(std::string_view line) {
    // The words are views into the caller's text and must not outlive it.
    std::vector<std::string_view> result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const auto length = static_cast<int32_t>(line.size());
    // Byte offset of the word being read, or -1 between words, so a run of spaces yields no empty
    // word.
    int32_t start = -1;
    for (int32_t at = 0; at < length;) {
        const int32_t here = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // U8_NEXT moves the offset past the character and makes c negative for ill-formed bytes,
        // which then count as part of a word.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            result.push_back(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = here;
        }
    }
    // A word that reaches the end of the line has no space after it to close it.
    if (start >= 0) result.push_back(line.substr(static_cast<std::size_t>(start)));
    return result;
}

// An optional sign and one or more decimal digits, the whole word, in the 64-bit range.
std::optional<int64_t> decimalInteger(std::string_view word) {
    // from_chars accepts a minus but no plus, so the plus is dropped here. After a plus no minus
    // is stripped, so "+20" gives 20 while "+-5" fails the digit check.
    const bool plus = !word.empty() && word.front() == '+';
    if (plus) word.remove_prefix(1);
    const std::string_view digits = !plus && !word.empty() && word.front() == '-' ? word.substr(1) : word;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    // Digits alone do not prove the range: a number too large for 64 bits passes the check above
    // and is refused here.
    if (result.ec != std::errc{} || result.ptr != word.data() + word.size()) return std::nullopt;
    return value;
}

}  // namespace

// ---- Key dictionaries ------------------------------------------------------------------

namespace PowerKeys {

std::optional<int64_t> integer(const Json& dictionary, std::string_view key) {
    if (!dictionary.is_object()) return std::nullopt;
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    // is_number_integer also holds for unsigned values, so this case comes first; otherwise a
    // value above the signed maximum would be converted instead of refused.
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<int64_t>();
    return std::nullopt;
}

std::optional<bool> boolean(const Json& dictionary, std::string_view key) {
    if (!dictionary.is_object()) return std::nullopt;
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::string> text(const Json& dictionary, std::string_view key) {
    if (!dictionary.is_object()) return std::nullopt;
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

int64_t percentOf(int64_t current, int64_t maximum) {
    if (maximum < 1) return current;
    // A capacity near the 64-bit limit would overflow current × 100.
    __extension__ using Wide = __int128;
    // For example, 4100 of 5000 gives 82, and 2 of 3 gives 66.
    const Wide percent = static_cast<Wide>(current) * 100 / maximum;
    if (percent > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (percent < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(percent);
}

}  // namespace PowerKeys

// ---- UPSShutdown -----------------------------------------------------------------------

std::optional<UPSShutdown> UPSShutdown::parse(std::string_view text) {
    // A line "haltlevel on 20" sets percent to 20, while "haltlevel off 20" changes nothing. When
    // a setting appears twice, the later valid line wins.
    UPSShutdown settings;
    bool found = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // The last line may lack a newline; the rest then becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto parts = unicodeWords(line);
        if (parts.size() < 3 || parts[1] != "on") continue;
        const auto value = decimalInteger(parts[2]);
        if (!value || *value < 1) continue;
        if (parts[0] == "haltlevel") settings.percent = *value;
        else if (parts[0] == "haltremain") settings.minutesLeft = *value;
        else if (parts[0] == "haltafter") settings.afterMinutes = *value;
        else continue;
        // Reached only for one of the three known names, since any other name continues the loop.
        found = true;
    }
    if (!found) return std::nullopt;
    return settings;
}

std::string UPSShutdown::pmsetOutput() {
    const auto result = Bounded::run(ToolPaths::path("/usr/bin/pmset"), {"-g", "ups"}, pmsetDeadline);
    if (result.pid == 0) return {};
    const std::string bytes(result.output.begin(), result.output.end());
    // Ill-formed UTF-8 makes the whole text empty rather than a repaired one.
    if (decodingUTF8(bytes) != bytes) return {};
    return bytes;
}

std::optional<UPSShutdown> UPSShutdown::Cache::lookup(double uptime, const std::function<std::string()>& pmset) {
    std::lock_guard guard(lock_);
    // An entry stamped 1000 serves a lookup at 1299, but one at 1300 runs the tool again. A caller
    // that waited for the lock may bring an uptime older than the stamp; the difference is then
    // negative and the entry still serves.
    if (entry_ && uptime - entry_->first < lifetime) return entry_->second;
    auto settings = parse(pmset ? pmset() : std::string());
    // An empty answer is stored too, so text without settings, or a tool that could not start, is
    // not tried again until the entry expires.
    entry_.emplace(uptime, settings);
    return settings;
}

UPSShutdown::Cache& UPSShutdown::Cache::shared() {
    static Cache cache;
    return cache;
}

std::optional<UPSShutdown> UPSShutdown::current() {
    return Cache::shared().lookup(SystemHost::live().uptime(), pmsetOutput);
}

// ---- PowerReading ----------------------------------------------------------------------

std::optional<PowerReading> PowerReading::fromDescription(const Json& description) {
    const auto type = PowerKeys::text(description, "Type");
    PowerReading reading;
    // A missing type equals neither text and is refused below.
    if (type == "UPS") reading.kind = Kind::ups;
    else if (type == "InternalBattery") reading.kind = Kind::battery;
    else return std::nullopt;
    // Only an explicit false rejects the source; without the key it counts as present.
    if (PowerKeys::boolean(description, "Is Present") == false) return std::nullopt;
    // With both defaults, a source that gives only a charge of 80 reads as 80 percent, and one
    // without a charge as 0.
    const int64_t current = PowerKeys::integer(description, "Current Capacity").value_or(0);
    const int64_t maximum = PowerKeys::integer(description, "Max Capacity").value_or(100);
    reading.name = PowerKeys::text(description, "Name").value_or("");
    reading.percent = PowerKeys::percentOf(current, maximum);
    reading.onBattery = PowerKeys::text(description, "Power Source State") == "Battery Power";
    reading.charging = PowerKeys::boolean(description, "Is Charging").value_or(false);
    const int64_t timeToEmpty = PowerKeys::integer(description, "Time to Empty").value_or(0);
    // The default of 0 and this test together drop missing, zero and negative times.
    if (reading.onBattery && timeToEmpty > 0) reading.minutesLeft = timeToEmpty;
    return reading;
}

std::optional<PowerReading> PowerReading::main(const std::vector<Json>& descriptions) {
    std::optional<PowerReading> first;
    for (const auto& description : descriptions) {
        auto reading = fromDescription(description);
        if (!reading) continue;
        // Ends the search at once, even when a battery listed earlier is already held in first.
        if (reading->kind == Kind::ups) return reading;
        if (!first) first = std::move(reading);
    }
    return first;
}

std::vector<Json> PowerReading::descriptions(PowerSources& sources) {
    std::vector<Json> result;
    auto all = sources.descriptions();
    // A failed query gives an empty list, from which main makes no reading.
    if (!all) return result;
    for (auto& description : *all)
        if (description.is_object()) result.push_back(std::move(description));
    return result;
}

std::optional<PowerReading> PowerReading::current(PowerSources& sources,
                                                  const std::function<std::optional<UPSShutdown>()>& shutdown) {
    auto reading = main(descriptions(sources));
    // An empty function is allowed and leaves the thresholds unset.
    if (reading && reading->kind == Kind::ups && shutdown) reading->shutdown = shutdown();
    return reading;
}

std::optional<PowerReading> PowerReading::current() {
    return current(PowerSources::live(), [] { return UPSShutdown::current(); });
}

std::optional<PowerReading> PowerReading::ups() {
    // This can run pmset through the cache; a caller that only needs to know whether mains power
    // is lost has upsOnBattery.
    auto reading = current();
    if (reading && reading->kind == Kind::ups) return reading;
    return std::nullopt;
}

bool PowerReading::upsOnBattery(PowerSources& sources) {
    const auto reading = main(descriptions(sources));
    // An internal battery that is discharging gives false, as does having no source.
    return reading && reading->kind == Kind::ups && reading->onBattery;
}

bool PowerReading::upsOnBattery() { return upsOnBattery(PowerSources::live()); }

}  // namespace norvo
