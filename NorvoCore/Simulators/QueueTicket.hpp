// The records of the heavy-job queue: the tickets of "queue.json", the runner offers of
// "runners.json", the Mac's load kept with a job, the wait-reason codes and the two
// answers of the admission. Plain values; the files are handled by JobQueue.
#pragma once
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Foundation/Coding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct SimLedger;

// Where a job sent to a runner on another Mac stands.
enum class RemoteState { sending, running, lost, returning };

constexpr RawTable<RemoteState, 4> rawValues(RemoteState) {
    return {{{RemoteState::sending, "sending"},
             {RemoteState::running, "running"},
             {RemoteState::lost, "lost"},
             {RemoteState::returning, "returning"}}};
}

// The Mac's load at one moment, as kept with a job. Percentages and MiB are whole numbers.
struct JobLoad {
    int64_t cpu = 0;
    std::optional<int64_t> performance{};
    std::optional<int64_t> efficiency{};
    std::string level{};     // "ok", "busy", "overloaded" or "critical"
    std::string pressure{};  // "normal", "warning" or "critical", as the snapshot gives it
    int64_t swapMB = 0;
    int64_t simulators = 0;
    int64_t outsideSimulators = 0;

    // The load from a snapshot's figures: processor uses are fractions from 0 to 1,
    // rounded to whole percentages with halves away from zero (a use that is not a
    // finite number gives 0, a core mean that is not finite is left out); swap in
    // bytes, cut down to whole MiB; the ledger's device count and its devices in use
    // outside the queue, 0 without a ledger.
    static JobLoad reading(double cpuUsage, std::optional<double> performanceUsage,
                           std::optional<double> efficiencyUsage, LoadLevel level, std::string pressure,
                           uint64_t swapUsedBytes, const SimLedger* ledger);

    friend bool operator==(const JobLoad&, const JobLoad&) = default;
    NORVO_CODING(JobLoad, cpu, performance, efficiency, level, pressure, swapMB, simulators, outsideSimulators)
};

// One job in the queue. Identity: `id`; equality: every field.
struct QueueTicket {
    enum class State { waiting, running };
    friend constexpr RawTable<State, 2> rawValues(State) {
        return {{{State::waiting, "waiting"}, {State::running, "running"}}};
    }

    std::string id{};
    int32_t holder = 0;
    std::optional<int32_t> agent{};
    std::string label{};
    std::string folder{};
    State state = State::waiting;
    Date created{};
    std::optional<Date> started{};
    std::optional<Date> leaseUntil{};
    bool forced = false;
    bool cancelled = false;
    Date seen{};
    std::optional<bool> runsCommand{};  // written only as true
    std::optional<int64_t> silentSeconds{};
    std::optional<int64_t> limitSeconds{};
    std::optional<double> rank{};
    std::optional<bool> remoteOK{};  // written only as true
    std::optional<std::vector<std::string>> needs{};
    std::optional<std::string> runner{};
    std::optional<std::string> runnerName{};
    std::optional<RemoteState> remoteState{};
    std::optional<int64_t> attempts{};
    std::optional<std::string> guest{};
    std::optional<bool> preferRemote{};  // written only as true
    std::optional<std::string> remotePaused{};
    std::optional<std::string> waitReason{};
    std::optional<int64_t> waitCount{};
    std::optional<std::vector<std::string>> waitReasons{};
    std::optional<bool> loadSeen{};
    std::optional<JobLoad> startLoad{};
    std::optional<JobLoad> peakLoad{};
    // The holder's start time in whole seconds since 1970, when it could be read: a pid
    // alone may name another process by the time the job is stopped.
    std::optional<int64_t> holderStart{};

    // The sort key of waiting tickets: `rank` when set, else `created` in seconds since 1970.
    double order() const;
    // `needs` holds exactly "simulator".
    bool needsSimulator() const;
    // The last path component of `folder`; empty for an empty folder.
    std::string project() const;
    // Whole minutes of `silentSeconds`, cut toward zero.
    std::optional<int64_t> silentMinutes() const;

    friend bool operator==(const QueueTicket&, const QueueTicket&) = default;

    static constexpr auto codingFields() {
        using T = QueueTicket;
        return std::make_tuple(
            field("id", &T::id), field("holder", &T::holder), field("agent", &T::agent), field("label", &T::label),
            field("folder", &T::folder), field("state", &T::state), field("created", &T::created),
            field("started", &T::started), field("leaseUntil", &T::leaseUntil), field("forced", &T::forced),
            field("cancelled", &T::cancelled), field("seen", &T::seen),
            field("runsCommand", &T::runsCommand, FieldRule::trueOnly), field("silentSeconds", &T::silentSeconds),
            field("limitSeconds", &T::limitSeconds), field("rank", &T::rank),
            field("remoteOK", &T::remoteOK, FieldRule::trueOnly), field("needs", &T::needs),
            field("runner", &T::runner), field("runnerName", &T::runnerName), field("remoteState", &T::remoteState),
            field("attempts", &T::attempts), field("guest", &T::guest),
            field("preferRemote", &T::preferRemote, FieldRule::trueOnly), field("remotePaused", &T::remotePaused),
            field("waitReason", &T::waitReason), field("waitCount", &T::waitCount),
            field("waitReasons", &T::waitReasons), field("loadSeen", &T::loadSeen), field("startLoad", &T::startLoad),
            field("peakLoad", &T::peakLoad), field("holderStart", &T::holderStart));
    }
};

// Why a waiting ticket waits. Tickets carry the codes as plain text, so codes written by
// a newer version pass through unchanged.
struct WaitReason {
    static constexpr std::string_view running = "running";
    static constexpr std::string_view outsideSimulators = "outsideSimulators";
    static constexpr std::string_view settling = "settling";
    static constexpr std::string_view cpu = "cpu";
    static constexpr std::string_view thermal = "thermal";
    static constexpr std::string_view memory = "memory";
    static constexpr std::string_view disk = "disk";
    static constexpr std::string_view load = "load";
    static constexpr std::string_view simulatorService = "simulatorService";
    static constexpr std::string_view simulatorCap = "simulatorCap";

    // The reason in English for the owner and the agents; an absent count counts as 0.
    static std::string english(std::string_view code, std::optional<int64_t> count);
    // The code that names what the load blocks on, from the assessment's English reasons.
    static std::string_view ofLoad(const Assessment& assessment);
};

// Another Mac that offers to run jobs. Equality: every field.
struct RunnerOffer {
    std::string id{};
    std::string name{};
    bool free = false;
    std::vector<std::string> capabilities{};
    Date seen{};
    std::optional<std::string> reason{};
    std::optional<int64_t> guestCeilingMB{};

    static constexpr double staleAfter = 45;
    static constexpr std::string_view noLink = "no link";

    // Free, and seen at most `staleAfter` seconds before `now` (a future `seen` is fresh).
    bool isFree(Date now) const;

    friend bool operator==(const RunnerOffer&, const RunnerOffer&) = default;
    NORVO_CODING(RunnerOffer, id, name, free, capabilities, seen, reason, guestCeilingMB)
};

// The answer of the admission rule; never stored.
struct Admission {
    struct Remote {
        std::string id{};      // the ticket
        std::string runner{};  // the runner offer it goes to
        friend bool operator==(const Remote&, const Remote&) = default;
    };
    struct Blocked {
        std::string id{};  // the first waiting ticket that may not start
        std::string reason{};
        std::optional<int64_t> count{};
        friend bool operator==(const Blocked&, const Blocked&) = default;
    };

    std::vector<std::string> local{};
    std::vector<Remote> remote{};
    std::optional<Blocked> blocked{};

    friend bool operator==(const Admission&, const Admission&) = default;
};

// What the Mac has free for another job; never stored.
struct Capacity {
    double cores = 0;
    double memoryBytes = 0;

    // From an assessment's free cores and free memory; nothing when either is missing.
    static std::optional<Capacity> of(const Assessment& assessment);

    friend bool operator==(const Capacity&, const Capacity&) = default;
};

}  // namespace norvo
