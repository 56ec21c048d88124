/*
 * Runs the tool under a deadline, decodes its output and scans it line by line for the running
 * flag. An absent result means unknown, which callers must keep apart from false.
 */
#include "NorvoCore/Disks/TimeMachineStatus.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"

namespace norvo::TimeMachineStatus {
namespace {

constexpr double deadlineSeconds = 10;

// The first line that begins with "Running =" (leading blanks ignored) decides: true
// when it holds "= 1".
std::optional<bool> parse(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        auto line = output.substr(0, end);
        // A last line without a newline empties the remainder, which ends the loop.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        const auto first = line.find_first_not_of(" \t\r\v\f");
        if (first == std::string_view::npos) continue;
        // A line such as "Running = 1;" gives true and "Running = 0;" gives false; later lines are
        // not looked at.
        if (line.substr(first).starts_with("Running =")) return line.find("= 1") != std::string_view::npos;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> running(const std::string& tmutil, Clock& clock) {
    const auto result = Bounded::run(tmutil, {"status"}, deadlineSeconds, clock);
    if (result.pid == 0 || result.timedOut) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(result.output.data()), result.output.size());
    return parse(decodingUTF8(bytes));
}

}  // namespace norvo::TimeMachineStatus
