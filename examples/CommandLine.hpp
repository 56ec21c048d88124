// What the example programs share of the command line: "--help" (or "-h") prints the usage
// on standard output and exits 0, and "--version" the program's name and the project's
// version; each is taken only alone. A wrong argument ("--help" or "--version" among others
// too) is named on standard error, with the usage's first line, and exits 2. Both come
// before the program touches anything.
#pragma once
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace examples {

struct Usage {
    std::string program;
    std::string text;  // the whole usage, ending in a line feed

    int help() const {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // "<program> <version>".
    int version() const {
        std::printf("%s %s\n", program.c_str(), NORVO_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The reason, then the usage's first line.
    int wrong(const std::string& why) const {
        const std::string first = text.substr(0, text.find('\n') + 1);
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), why.c_str(), first.c_str());
        return 2;
    }
};

inline std::vector<std::string_view> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

inline bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The exit status when the arguments ask for the help or the version, which come before
// anything else and stand alone: beside any other argument, the first of them is named
// as a wrong one.
inline std::optional<int> helpOrVersion(const Usage& usage, const std::vector<std::string_view>& args) {
    const auto asked = std::ranges::find_if(args, [](std::string_view arg) { return isHelp(arg) || arg == "--version"; });
    if (asked == args.end()) return std::nullopt;
    if (args.size() > 1) return usage.wrong(std::string(*asked) + " takes no other argument");
    return isHelp(*asked) ? usage.help() : usage.version();
}

// The whole text as a number (C locale, no leading "+" or spaces); a decimal one also
// finite, so that "nan" and "inf" are no numbers here.
template <class Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    return value;
}

// Names the argument and the text it was given: `SECONDS "abc" is not ...`.
inline std::string quoted(std::string_view name, std::string_view text) {
    return std::string(name) + " \"" + std::string(text) + "\"";
}

// The one argument of the programs that measure, SECONDS between their two samples: a
// number from 0 to `longest`, 1 without it. `prints`: what the program prints, for its
// usage. Gives the seconds, or the exit status to leave with.
inline std::expected<double, int> sampleSeconds(int argc, char** argv, const std::string& program,
                                                const std::string& prints, double longest) {
    char range[64];
    std::snprintf(range, sizeof range, "from 0 to %g", longest);
    const Usage usage{program, "usage: " + program + " [SECONDS]\nMeasures this machine twice, SECONDS apart: 1 by default, " +
                                   range + "\n(waiting at least 0.1). Prints " + prints +
                                   "\nThe store folder is KSTNORVO_STORE_DIR, or the default one.\n"
                                   "--version prints the version.\n"};
    const auto args = arguments(argc, argv);
    if (const auto status = helpOrVersion(usage, args)) return std::unexpected(*status);
    if (args.size() > 1) return std::unexpected(usage.wrong("one argument at most"));
    if (args.empty()) return 1.0;
    const auto seconds = number<double>(args[0]);
    if (!seconds || *seconds < 0 || *seconds > longest) {
        return std::unexpected(usage.wrong(quoted("SECONDS", args[0]) + " is not a number " + range));
    }
    return *seconds;
}

}  // namespace examples
