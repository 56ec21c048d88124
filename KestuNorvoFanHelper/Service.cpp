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

// The first user id of a process that is not `uid`, its named thread's effective one
// first; none when every id of every thread is `uid`. A process is read with its named
// thread's ids at least.
std::optional<uint32_t> otherUser(const ProcFS::Identity& process, uint32_t uid) {
    if (process.threadUsers.front()[1] != uid) return process.threadUsers.front()[1];
    for (const auto& ids : process.threadUsers)
        for (const uint32_t id : ids)
            if (id != uid) return id;
    return std::nullopt;
}

}  // namespace

int64_t Service::thermalLevel(int64_t hostState) { return hostState >= 0 && hostState <= 3 ? hostState : 0; }

int64_t Service::liveThermalState() { return thermalLevel(SystemHost::live().thermalState()); }

Service::Service(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.clock) parts_.clock = &SystemClock::shared();
    if (!parts_.thermalState) parts_.thermalState = liveThermalState;
    if (!parts_.kernel) parts_.kernel = &MemoryStatusKernel::system();
    if (!parts_.identify) parts_.identify = [](int32_t pid) { return ProcFS::readIdentity(pid); };
    if (!parts_.log) parts_.log = [](const std::string&) {};
    if (!parts_.exit)
        parts_.exit = [](int status) {
            std::fflush(nullptr);
            std::exit(status);
        };
    state_.lastHeartbeat = state_.lastActivity = now();
    heartbeatAt_ = state_.lastHeartbeat;
    // Ceilings that an earlier run set, before it was stopped or ended, are this run's to
    // lift: it keeps them as its own until its last client leaves or their owners lift them.
    for (const auto& holder : parts_.kernel->holders()) state_.limited.try_emplace(holder.pid);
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
    const auto process = parts_.identify(pid);
    if (!process || process->threadUsers.empty()) return refuse("process gone");
    if (process->threadGroup != pid) return refuse("pid is a thread of process " + std::to_string(process->threadGroup));
    if (const auto other = otherUser(*process, *uid))
        return refuse("process of uid " + std::to_string(*other) + ", caller uid " + std::to_string(*uid));
    if (megabytes != 0 && megabytes < 1024) return refuse("ceiling under 1 GB");
    auto& kernel = *parts_.kernel;
    if (const auto error = MemoryCeiling::set(pid, megabytes, kernel)) return refuse("kernel: " + *error);
    const Held held{process->startMicroseconds, *uid};
    // The pid may have passed to another process, or the process to another user, while
    // the act went on: what was set then is taken back.
    if (!stillHeld(pid, held)) {
        if (megabytes != 0) withdraw(pid, held);
        return refuse("process changed during the request");
    }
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

bool Service::stillHeld(int32_t pid, const Held& held) const {
    const auto process = parts_.identify(pid);
    return process && !process->threadUsers.empty() && process->threadGroup == pid &&
           process->startMicroseconds == held.startMicroseconds && !otherUser(*process, held.owner);
}

// A refused request leaves no ceiling behind: the kernel may already hold the one it was
// asked for. The kernel lifts only the ceiling of the process the pid names now, which
// is the one it set a moment ago. Should even the lift fail, the pid stays remembered so
// that the departure of the last client tries again.
void Service::withdraw(int32_t pid, Held held) {
    if (!MemoryCeiling::set(pid, 0, *parts_.kernel)) state_.limited.erase(pid);
    else state_.limited[pid] = held;
}

// ---- Connections and the watchdog -------------------------------------------------------

// An arrival only counts, so it is folded in before the next work; the count is there
// before any request of the new client can run.
void Service::clientArrived() {
    const std::lock_guard guard(comingsLock_);
    ++comings_.change;
}

// However many clients come and go meanwhile, one piece of work at most waits for them.
void Service::clientDeparted() {
    {
        const std::lock_guard guard(comingsLock_);
        const int64_t change = --comings_.change;
        comings_.lowestAfterDeparture = std::min(comings_.lowestAfterDeparture.value_or(change), change);
    }
    if (!notesQueued_.exchange(true)) queue_.async([this] { catchUp(); });
}

// At most one tick waits; it runs before any request still waiting.
void Service::watchdogTick() {
    if (!tickWaiting_.exchange(true)) queue_.async([this] { catchUp(); });
}

void Service::takeNotes() {
    notesQueued_ = false;
    Comings comings;
    {
        const std::lock_guard guard(comingsLock_);
        std::swap(comings, comings_);
    }
    state_.lastHeartbeat = std::max(state_.lastHeartbeat, heartbeatAt_.load());
    // A departure never comes before its own arrival, so the count never went below 0;
    // one that took it to 0 was the last client's, whatever arrived after it. Once the
    // fans are automatic and the ceilings lifted, a later last departure among the same
    // notes finds nothing left to do: no request ran in between.
    const int64_t before = state_.clients;
    state_.clients = std::max<int64_t>(0, before + comings.change);
    if (comings.lowestAfterDeparture && before + *comings.lowestAfterDeparture <= 0) lastClientLeft();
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

void Service::lastClientLeft() {
    // Told only when a fan goes back: most clients only read the status and leave.
    const auto fans = FanInfo::read(*parts_.engine->smc());
    if (std::any_of(fans.begin(), fans.end(), [](const FanInfo& fan) { return fan.manual; }))
        parts_.log("app disconnected: back to automatic");
    parts_.engine->resetAll();
    liftAll();
}

// Every ceiling set here goes, whoever's processes are under it now: a lift is always
// safe, and a ceiling is lifted by its place, which holds only the process that got it and
// the children it started there, never a later process with its pid.
void Service::liftAll() {
    auto& limited = state_.limited;
    parts_.kernel->liftAll();
    parts_.kernel->tidy();
    if (limited.empty()) return;
    parts_.log("app gone: " + std::to_string(limited.size()) + " memory ceiling(s) lifted");
    limited.clear();
}

void Service::tick() {
    // What a limited process held before its ceiling shrinks as it frees it: the room is its own again.
    if (!state_.limited.empty()) parts_.kernel->follow();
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
    // The idle exit comes once: ticks still on their way while serving ends find the
    // helper idle again.
    if (at - state_.lastActivity > idleLimit && !exited_) {
        exited_ = true;
        parts_.log("idle, exiting");
        parts_.kernel->tidy();
        parts_.exit(0);
    }
}

}  // namespace norvo
