#include "KestuNorvoFanHelper/Service.hpp"

#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Fans/MemoryCeiling.hpp"
#include "NorvoCore/Foundation/CompactJSON.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace norvo {
namespace {

constexpr double heartbeatLimit = 30;
constexpr double idleLimit = 120;
constexpr double highShare = 0.8;
constexpr int64_t seriousThermalState = 2;

// Speeds the controller reports as non-numbers are shown as 0, so that one bad reading
// never turns the whole status into an empty object.
double shown(double rpm) { return std::isfinite(rpm) ? rpm : 0; }

}  // namespace

int64_t Service::thermalLevel(int64_t hostState) { return hostState >= 0 && hostState <= 3 ? hostState : 0; }

int64_t Service::liveThermalState() { return thermalLevel(SystemHost::live().thermalState()); }

Service::Service(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.clock) parts_.clock = &SystemClock::shared();
    if (!parts_.thermalState) parts_.thermalState = liveThermalState;
    if (!parts_.kernel) parts_.kernel = &MemoryStatusKernel::system();
    if (!parts_.owner) parts_.owner = [](int32_t pid) { return MemoryCeiling::owner(pid); };
    if (!parts_.startSeconds)
        parts_.startSeconds = [](int32_t pid) -> std::optional<uint64_t> {
            if (pid <= 0) return std::nullopt;
            return ProcFS::startSeconds(pid);
        };
    if (!parts_.log) parts_.log = [](const std::string&) {};
    if (!parts_.exit)
        parts_.exit = [](int status) {
            std::fflush(nullptr);
            std::exit(status);
        };
    state_.lastHeartbeat = state_.lastActivity = now();
    heartbeatAt_ = state_.lastHeartbeat;
}

// ---- Requests ---------------------------------------------------------------------------

void Service::request(CurrentConnection::Ended ended, Task work) {
    queue_.async([this, ended = std::move(ended), work = std::move(work)] {
        catchUp();
        if (!CurrentConnection::hasEnded(ended)) work();
    });
}

void Service::statusWithReply(TextReply reply) {
    request(CurrentConnection::ended(), [this, reply = std::move(reply)] { reply(statusText()); });
}

void Service::setFan(int64_t fan, std::string mode, double rpm, FlagTextReply reply) {
    request(CurrentConnection::ended(), [this, fan, mode = std::move(mode), rpm, reply = std::move(reply)] {
        auto& engine = *parts_.engine;
        // A fan the controller does not have is refused before it counts as a heartbeat:
        // requests that change nothing must not keep another fan manual.
        if (!engine.fan(fan)) {
            const auto refused = FanEngine::noFan(fan);
            return reply(refused.success, refused.text);
        }
        state_.lastHeartbeat = state_.lastActivity = now();
        const auto result = mode == "manual" ? engine.setManual(fan, rpm) : engine.setAuto(fan);
        reply(result.success, result.text);
    });
}

void Service::resetAllWithReply(FlagReply reply) {
    request(CurrentConnection::ended(), [this, reply = std::move(reply)] { reply(parts_.engine->resetAll()); });
}

// Noted at once, so that heartbeats neither wait behind slow work nor pile up on the queue.
void Service::heartbeat() {
    const double at = now();
    for (double seen = heartbeatAt_.load(); seen < at && !heartbeatAt_.compare_exchange_weak(seen, at);) {
    }
}

void Service::setMemoryLimit(int32_t pid, int64_t megabytes, FlagTextReply reply) {
    // The caller is known only while the request is being delivered.
    const auto uid = CurrentConnection::effectiveUserIdentifier();
    request(CurrentConnection::ended(),
            [this, pid, megabytes, uid, reply = std::move(reply)] { memoryCeiling(pid, megabytes, uid, reply); });
}

std::string Service::statusText() const {
    const auto& smc = *parts_.engine->smc();
    Json fans = Json::array();
    for (const auto& fan : FanInfo::read(smc))
        fans.push_back({{"id", fan.id},
                        {"rpm", shown(fan.rpm)},
                        {"min", shown(fan.minRPM)},
                        {"max", shown(fan.maxRPM)},
                        {"target", shown(fan.targetRPM.value_or(0))},
                        {"manual", fan.manual}});
    const auto ftst = smc.number("Ftst");
    return Compact::json({{"version", "1.4"},
                          {"fans", std::move(fans)},
                          {"ftst", ftst && std::isfinite(*ftst) ? Json(*ftst) : Json(nullptr)}});
}

void Service::memoryCeiling(int32_t pid, int64_t megabytes, std::optional<uint32_t> uid, const FlagTextReply& reply) {
    state_.lastActivity = now();
    const std::string subject = "memory ceiling " + std::to_string(megabytes) + " MB for pid " + std::to_string(pid);
    auto refuse = [&](const std::string& reason) {
        parts_.log(subject + ": refused, " + reason);
        reply(false, reason);
    };
    if (!uid || *uid == 0)
        return refuse("caller unknown or root (uid " + (uid ? std::to_string(*uid) : std::string("nil")) + ")");
    const auto owner = parts_.owner(pid);
    const auto started = parts_.startSeconds(pid);
    if (!owner || !started) return refuse("process gone");
    if (*owner != *uid) return refuse("process of uid " + std::to_string(*owner) + ", caller uid " + std::to_string(*uid));
    if (megabytes != 0 && megabytes < 1024) return refuse("ceiling under 1 GB");
    auto& kernel = *parts_.kernel;
    if (const auto error = MemoryCeiling::set(pid, megabytes, kernel)) return refuse("kernel: " + *error);
    const Held held{*started, *owner};
    if (megabytes != 0) {
        const auto limit = MemoryCeiling::get(pid, kernel);
        std::optional<std::string> wrong;
        if (!limit) wrong = "kernel accepted, but the limit cannot be read back";
        else if (int64_t{limit->megabytes} != megabytes || !limit->fatal)
            wrong = "kernel holds " + std::to_string(limit->megabytes) + " MB, fatal " +
                    (limit->fatal ? "true" : "false") + ", not " + std::to_string(megabytes) + " MB";
        if (wrong) {
            withdraw(pid, held);
            return refuse(*wrong);
        }
        state_.limited[pid] = held;
    } else {
        state_.limited.erase(pid);
    }
    parts_.log(subject + ": set");
    reply(true, "");
}

// A refused request leaves no ceiling behind: the kernel may already hold the one it was
// asked for. Should even the lift fail, the pid stays remembered so that the departure of
// the last client tries again.
void Service::withdraw(int32_t pid, Held held) {
    if (!MemoryCeiling::set(pid, 0, *parts_.kernel)) state_.limited.erase(pid);
    else state_.limited[pid] = held;
}

// ---- Connections and the watchdog -------------------------------------------------------

// An arrival only counts, so it is folded in before the next work; the count is there
// before any request of the new client can run.
void Service::clientArrived() { ++arrivals_; }

// However many clients come and go meanwhile, one piece of work at most waits for them.
void Service::clientDeparted() {
    ++departures_;
    if (!notesQueued_.exchange(true)) queue_.async([this] { catchUp(); });
}

// At most one tick waits; it runs before any request still waiting.
void Service::watchdogTick() {
    if (!tickWaiting_.exchange(true)) queue_.async([this] { catchUp(); });
}

void Service::takeNotes() {
    notesQueued_ = false;
    // Departures first: a departure seen here had its arrival noted before it.
    const int64_t departed = departures_.exchange(0);
    state_.clients += arrivals_.exchange(0);
    state_.lastHeartbeat = std::max(state_.lastHeartbeat, heartbeatAt_.load());
    for (int64_t i = 0; i < departed; ++i) departure();
}

void Service::catchUp() {
    takeNotes();
    if (tickWaiting_.exchange(false)) tick();
}

Service::State Service::state() {
    State copy;
    queue_.sync([&] {
        takeNotes();
        copy = state_;
    });
    return copy;
}

void Service::departure() {
    if (state_.clients <= 0) return;
    if (--state_.clients != 0) return;
    // Told only when a fan goes back: most clients only read the status and leave.
    const auto fans = FanInfo::read(*parts_.engine->smc());
    if (std::any_of(fans.begin(), fans.end(), [](const FanInfo& fan) { return fan.manual; }))
        parts_.log("app disconnected: back to automatic");
    parts_.engine->resetAll();
    liftAll();
}

// Lifts only where the pid still names the process that got the ceiling: a pid that
// another process has taken since is left alone, and a process that is gone took its
// ceiling with it.
void Service::liftAll() {
    auto& limited = state_.limited;
    if (limited.empty()) return;
    for (const auto& [pid, held] : limited)
        if (parts_.startSeconds(pid) == held.startSeconds && parts_.owner(pid) == held.owner)
            MemoryCeiling::set(pid, 0, *parts_.kernel);
    parts_.log("app gone: " + std::to_string(limited.size()) + " memory ceiling(s) lifted");
    limited.clear();
}

void Service::tick() {
    const auto fans = FanInfo::read(*parts_.engine->smc());
    std::vector<FanInfo> manual;
    for (const auto& fan : fans)
        if (fan.manual) manual.push_back(fan);
    const double at = now();
    if (!manual.empty()) {
        state_.lastActivity = at;
        const int64_t thermal = parts_.thermalState();
        const bool high = std::all_of(manual.begin(), manual.end(), [](const FanInfo& fan) {
            return !(highShare * fan.maxRPM > fan.targetRPM.value_or(0));
        });
        const bool keep = state_.clients != 0 && !(at - state_.lastHeartbeat > heartbeatLimit) &&
                          (thermal < seriousThermalState || high);
        if (keep) return;
        parts_.log("watchdog: back to automatic (clients " + std::to_string(state_.clients) + ", thermal " +
                   std::to_string(thermal) + ")");
        parts_.engine->resetAll();
        return;
    }
    if (state_.clients != 0 || !state_.limited.empty()) return;
    if (at - state_.lastActivity > idleLimit) {
        parts_.log("idle, exiting");
        parts_.exit(0);
    }
}

}  // namespace norvo
