#include "NorvoCore/Workload/QueueGuardSettings.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace norvo {
namespace {

// The whole text as strtod reads a decimal number in the C locale: an optional sign,
// digits with an optional fraction (at least one digit), an optional exponent. No
// leading blanks, no "inf", "nan" or hexadecimal forms.
std::optional<double> decimalNumber(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t mantissa = at;
    std::size_t digits = 0;
    while (at < text.size() && isDigit(text[at])) ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && isDigit(text[at])) ++at, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t exponent = at + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        const std::size_t exponentDigits = exponent;
        while (exponent < text.size() && isDigit(text[exponent])) ++exponent;
        if (exponent > exponentDigits) at = exponent;  // "1e" reads as 1 followed by "e"
    }
    if (at != text.size()) return std::nullopt;
    double value = 0;
    const char* first = text.data() + mantissa;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // strtod gives infinity for a too large value and (nearly) zero for a too small one.
        const bool large = [&] {
            const auto e = std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; });
            return e == last || e[1] != '-';
        }();
        value = large ? HUGE_VAL : 0.0;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return mantissa > 0 && text[0] == '-' ? -value : value;
}

}  // namespace

QueueGuardSettings QueueGuardSettings::load(const std::optional<UserDefaults>& defaults) {
    QueueGuardSettings settings(defaultSilent, defaultLimit);
    if (!defaults) return settings;
    settings.silentMinutes = std::max<int64_t>(0, defaults->integer(silentKey).value_or(defaultSilent));
    settings.limitMinutes = std::max<int64_t>(0, defaults->integer(limitKey).value_or(defaultLimit));
    settings.stopSilentMinutes = std::max<int64_t>(0, defaults->integer(stopSilentKey).value_or(defaultStopSilent));
    settings.simulatorCheck = defaults->boolean(simulatorCheckKey).value_or(true);
    settings.simulatorJobs = std::max<int64_t>(0, defaults->integer(simulatorJobsKey).value_or(0));
    settings.slotCeiling = std::max<int64_t>(1, defaults->integer(slotsKey).value_or(defaultSlots));
    settings.shutDownAfterJob = defaults->boolean(afterJobKey).value_or(true);
    settings.shutDownIdleSimulators = defaults->boolean(idleKey).value_or(true);
    return settings;
}

std::optional<double> QueueGuardSettings::parseDuration(std::string_view input) {
    std::string lowered = lowercased(input);
    std::string_view text = lowered;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text == "none" || text == "off" || text == "no" || text == "0") return 0.0;

    if (const auto seconds = decimalNumber(text)) {
        if (std::isfinite(*seconds) && *seconds >= 0 && *seconds <= maxLimit) return *seconds;
        return std::nullopt;
    }

    double total = 0;
    std::string collected;
    for (const char c : text) {
        if (isDigit(c) || c == '.') {
            collected += c;
            continue;
        }
        const auto value = decimalNumber(collected);
        if (!value) return std::nullopt;
        double unit = 0;
        switch (c) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            default: return std::nullopt;
        }
        total += *value * unit;
        collected.clear();
    }
    if (!collected.empty()) return std::nullopt;
    if (total > 0 && total <= maxLimit) return total;
    return std::nullopt;
}

std::string QueueGuardSettings::spoken(double seconds) {
    const int64_t whole = roundToInt64(seconds);
    if (whole >= 3600 && whole % 3600 == 0) return std::to_string(whole / 3600) + " h";
    if (whole < 60 || whole % 60 != 0) return std::to_string(whole) + " s";
    return std::to_string(whole / 60) + " min";
}

}  // namespace norvo
