/*
 * Answers questions about the owner's presence by fetching a small text, from a file or a command,
 * and handing it to a static parser that touches no system state. Each step returns an empty
 * optional when it has no answer, and the callers pass that on instead of putting a default in its
 * place. Nothing is remembered between calls, so each question reads its source again, and asking
 * for the levels runs the same command as asking for the assertions by process.
 */
#include "NorvoCore/Platform/Linux/LinuxPresenceHost.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/Linux/TextFields.hpp"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {

// The owner's presence is read on a sampling path; a stuck session manager must not
// hold it up for long.
constexpr double commandDeadline = 2;

// Shared by inhibitorAssertions, which writes them as "AssertType", and assertionLevels, which
// uses them as keys: both must use the same spelling or a level would land under a third key.
constexpr std::string_view displayType = "PreventUserIdleDisplaySleep";
constexpr std::string_view systemType = "PreventUserIdleSystemSleep";

// "idle:sleep" gives "idle" and "sleep"; an empty text gives one empty piece. The pieces are views
// into the text, which must outlive them.
std::vector<std::string_view> parts(std::string_view text, char separator) {
    std::vector<std::string_view> found;
    while (true) {
        const auto end = text.find(separator);
        found.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return found;
        text.remove_prefix(end + 1);
    }
}

// The output of a command that ended well; none when it is missing or failed.
std::optional<std::string> outputOf(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    if (::access(executable.c_str(), X_OK) != 0) return std::nullopt;
    const auto result = Bounded::run(executable.string(), arguments, commandDeadline);
    // Output written before a failure is dropped too, so the parsers don't see half an answer.
    if (result.status != 0) return std::nullopt;
    return std::string(result.output.begin(), result.output.end());
}

// Only ASCII letters, digits and underscores pass, so "c2" does and "-a" or an empty text does
// not.
bool plainName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

std::optional<std::string> LinuxPresenceHost::activeSession(std::string_view seatFile) {
    for (const auto line : linux_text::splitLines(seatFile)) {
        if (!line.starts_with("ACTIVE=")) continue;
        // Skips the seven characters of "ACTIVE=". An empty or refused name does not end the
        // search; a later "ACTIVE=" line may still answer.
        const auto name = trimmed(line.substr(7), " \t\r\n");
        // The name becomes a command argument: nothing that could read as an option.
        if (plainName(name)) return std::string(name);
    }
    return std::nullopt;
}

std::map<std::string, std::string> LinuxPresenceHost::properties(std::string_view text) {
    std::map<std::string, std::string> found;
    for (const auto line : linux_text::splitLines(text)) {
        const auto equals = line.find('=');
        // Only the first '=' divides, so "A=b=c" gives A the value "b=c". A line without a name is
        // skipped, "A=" gives an empty value, and a repeated name keeps its last value.
        if (equals == std::string_view::npos || equals == 0) continue;
        found[std::string(line.substr(0, equals))] = std::string(trimmed(line.substr(equals + 1), " \t\r\n"));
    }
    return found;
}

std::optional<bool> LinuxPresenceHost::lidClosed(std::string_view stateFile) {
    // "state:      open"
    const auto colon = stateFile.find(':');
    if (colon == std::string_view::npos || trimmed(stateFile.substr(0, colon), " \t\r\n") != "state")
        return std::nullopt;
    const auto state = trimmed(stateFile.substr(colon + 1), " \t\r\n");
    if (state == "closed") return true;
    if (state == "open") return false;
    // An unknown word gives no answer instead of counting as open.
    return std::nullopt;
}

// An inhibitor of "idle:sleep" in mode "block" from pid 812 puts two assertions of level 1 under
// "812". An empty list gives an empty object, which means nobody inhibits, unlike no answer at
// all.
std::optional<Json> LinuxPresenceHost::inhibitorAssertions(std::string_view busctlOutput) {
    // {"type":"a(ssssuu)","data":[[[what, who, why, mode, uid, pid], ...]]}
    const auto answer = parseJson(busctlOutput);
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto data = answer->find("data");
    if (data == answer->end() || !data->is_array() || data->empty() || !(*data)[0].is_array()) return std::nullopt;
    Json byProcess = Json::object();
    for (const auto& inhibitor : (*data)[0]) {
        // The size and type checks must precede the reads below; a malformed entry is skipped
        // without losing the others.
        if (!inhibitor.is_array() || inhibitor.size() != 6 || !inhibitor[0].is_string() || !inhibitor[3].is_string() ||
            !inhibitor[5].is_number_unsigned())
            continue;
        const auto what = inhibitor[0].get<std::string>();
        const int64_t level = inhibitor[3].get<std::string>() == "block" ? 1 : 0;
        const auto pid = std::to_string(inhibitor[5].get<uint64_t>());
        for (const auto kind : parts(what, ':')) {
            std::string_view type;
            if (kind == "idle") type = displayType;
            else if (kind == "sleep") type = systemType;
            else continue;
            // The process's entry is created only here, so one that inhibits just other kinds,
            // such as "shutdown", is not listed.
            byProcess[pid].push_back(Json{{"AssertType", type}, {"AssertLevel", level}});
        }
    }
    return byProcess;
}

std::optional<std::map<std::string, std::string>> LinuxPresenceHost::consoleSession() {
    const auto seat = readFile(roots_.systemdRun / "seats" / "seat0");
    if (!seat) return std::nullopt;
    const auto session = activeSession(*seat);
    if (!session) return std::nullopt;
    const auto output = outputOf(roots_.loginctl, {"show-session", *session, "-p", "LockedHint", "-p", "IdleHint", "-p",
                                                   "IdleSinceHintMonotonic"});
    if (!output) return std::nullopt;
    return properties(*output);
}

std::optional<bool> LinuxPresenceHost::clamshellClosed() {
    const auto folder = roots_.proc / "acpi" / "button" / "lid";
    std::vector<std::filesystem::path> lids;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        lids.push_back(it->path());
    // Directory order is unspecified; sorting makes the same lid answer each time.
    std::sort(lids.begin(), lids.end());
    // The first lid whose state can be read decides, even when lidClosed does not understand its
    // text.
    for (const auto& lid : lids)
        if (const auto state = readFile(lid / "state")) return lidClosed(*state);
    return std::nullopt;
}

std::optional<Json> LinuxPresenceHost::assertionsByProcess() {
    const auto output = outputOf(roots_.busctl, {"--json=short", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                                 "org.freedesktop.login1.Manager", "ListInhibitors"});
    if (!output) return std::nullopt;
    return inhibitorAssertions(*output);
}

std::optional<Json> LinuxPresenceHost::assertionLevels() {
    const auto byProcess = assertionsByProcess();
    if (!byProcess) return std::nullopt;
    // Both types start at 0, so an answer has both keys even when nobody inhibits. One blocking
    // assertion from any process sets 1; delaying ones leave 0.
    Json levels = {{displayType, 0}, {systemType, 0}};
    for (const auto& [pid, assertions] : byProcess->items())
        for (const auto& assertion : assertions)
            if (assertion.value("AssertLevel", int64_t{0}) > 0)
                levels[assertion.value("AssertType", std::string())] = 1;
    return levels;
}

PresenceHost& PresenceHost::live() {
    static LinuxPresenceHost host;
    return host;
}

}  // namespace norvo
