#include "NorvoCore/Simulators/SimService.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <charconv>

namespace norvo::SimService {
namespace {

constexpr double processListingDeadline = 10;
constexpr int exitPolls = 50;
constexpr double exitPollInterval = 0.1;
constexpr double settlePause = 30;

// The listing's lines as UTF-8 text, empty ones dropped; nothing when it gave no output.
std::optional<std::vector<std::string>> listedLines(const ProcessListing& ps, const std::vector<std::string>& arguments) {
    const auto output = ps(arguments, processListingDeadline);
    if (!output) return std::nullopt;
    const std::string text = decodingUTF8(std::string_view(reinterpret_cast<const char*>(output->data()), output->size()));
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end != 0) lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// A whole decimal signed 32-bit number, an optional sign in front.
std::optional<int32_t> pidText(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Blanks at both ends cut off; line ends stay.
void sortUnique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

bool settled(const SimHealth& health) {
    return health.state == SimHealth::State::notResponding ||
           (health.state == SimHealth::State::ok && health.misses == 0);
}

}  // namespace

const ProcessListing& systemListing() {
    static const ProcessListing listing = [](const std::vector<std::string>& arguments, double timeout) {
        return Processes::ps(arguments, timeout);
    };
    return listing;
}

bool killsService(std::string_view command) {
    // Compiled once, on first use, by whichever thread comes first.
    static const Pattern kills(
        R"re((?:^|[;&|\n(])\s*(?:sudo\s+)?(?:/usr/bin/)?(killall|pkill)\b[^;&|\n]*CoreSimulator|\blaunchctl\b[^;&|\n]*\b(kickstart|stop|bootout|kill|remove)\b[^;&|\n]*CoreSimulator|\bkill\b[^;&|\n]*\$\([^)]*CoreSimulator|(?:^|[;&|\n(])\s*(?:xcrun\s+)?simctl\s+shutdown\s+all\b)re");
    return kills.found(command);
}

Users users(const std::vector<QueueTicket>& tickets, const SimulatorUse::DeviceNames& names, const ProcessListing& ps) {
    Users found;
    for (const std::string& line : listedLines(ps, {"-axo", "comm=,args="}).value_or(std::vector<std::string>{})) {
        if (line.starts_with("launchd_sim") || line.find("/launchd_sim ") != std::string::npos) {
            // One booted device's own launch daemon: its UDID names the device.
            const auto udids = SimulatorUse::udids(line);
            if (udids.empty()) continue;
            const auto name = names.find(udids.front());
            found.devices.push_back(name != names.end() ? name->second : udids.front());
        } else if (line.find("/Xcode.app/Contents/MacOS/Xcode") != std::string::npos) {
            found.apps.emplace_back("Xcode");
        } else if (line.find("/Simulator.app/Contents/MacOS/Simulator") != std::string::npos) {
            found.apps.emplace_back("Simulator");
        } else if (line.find("claude-ios-sim") != std::string::npos ||
                   line.find("FBSimulatorControl") != std::string::npos) {
            found.apps.emplace_back("Claude");
        }
    }
    for (const QueueTicket& ticket : tickets) {
        if (ticket.state != QueueTicket::State::running || ticket.runner) continue;
        if (!ticket.needs || std::find(ticket.needs->begin(), ticket.needs->end(), "simulator") == ticket.needs->end())
            continue;
        const std::string folder = ticket.folder.empty() ? std::string() : lastComponent(ticket.folder);
        found.jobs.push_back(folder.empty() ? ticket.label : folder + ": " + ticket.label);
    }
    sortUnique(found.devices);
    sortUnique(found.apps);
    return found;
}

std::optional<int32_t> servicePID(const ProcessListing& ps) {
    const auto lines = listedLines(ps, {"-xo", "pid=,comm="});
    if (!lines) return std::nullopt;
    for (const std::string& line : *lines) {
        if (!line.ends_with(serviceName)) continue;
        const std::string_view fields = trimmed(line, " \t");
        if (const auto pid = pidText(fields.substr(0, fields.find(' ')))) return pid;
    }
    return std::nullopt;
}

SimHealth restart(std::string_view actor, Clock& clock, const std::filesystem::path& store,
                  SimulatorControl& control, const ProcessListing& ps) {
    // A pid below 1 names no one process: nothing to stop, and no restart to log.
    if (const auto pid = servicePID(ps); pid && *pid > 0) {
        // Only the user's process of the listed name, and of the start time read right
        // after the listing: one that took over the pid meanwhile is left alone.
        const uint64_t start = Processes::startTime(*pid);
        ProcessActions::Seen seen = ProcessActions::Seen::named(std::string(serviceName));
        if (start != 0) seen.start = start;
        ProcessActions& actions = ProcessActions::system();
        actions.signal(*pid, ProcessActions::Signal::terminate, seen);
        for (int poll = 0; poll < exitPolls && Processes::alive(*pid); ++poll)
            clock.sleep(exitPollInterval);
        if (start != 0) actions.signal(*pid, ProcessActions::Signal::kill, seen);
        NorvoStore::appendAction({.date = clock.now(),
                                  .actor = std::string(actor),
                                  .kind = "simulators_restarted",
                                  .pid = *pid,
                                  .name = std::string(serviceName),
                                  .detail = "simulator service restarted"},
                                 store);
    }
    // Written without the probe lock: a probe running elsewhere may still write after it,
    // and the forced checks below then write the newest verdict over that.
    SimHealth{}.save(store);
    SimHealth health = SimHealth::check({}, true, clock, store, control);
    if (settled(health)) return health;
    clock.sleep(settlePause);
    return SimHealth::check({}, true, clock, store, control);
}

}  // namespace norvo::SimService
