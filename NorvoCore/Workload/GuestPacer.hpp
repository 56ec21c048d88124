// Paces one job that another Mac runs here: pauses it when the owner returns or the Mac
// runs hot, resumes it when the owner has gone quiet or the Mac has cooled, and gives
// the Mac back when the owner keeps working, returns too often, when a pause lasts too
// long, when the Mac was hot for too much of the last half hour, when memory runs short,
// or when a hard condition sets in. A plain value owned by the front end, one per job;
// it reads no clock and no file, and carries out nothing itself.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Workload/LendRule.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace norvo {

class GuestPacer {
public:
    struct Limits {
        double shortTouch = 15;      // longest use of the Mac during an owner pause
        double quietToResume = 60;   // owner idle time that ends an owner pause
        double ownerGrace = 120;     // longest owner pause
        int64_t maxOwnerPauses = 3;  // the owner's next return gives the Mac back
        double coolAtLeast = 180;    // shortest heat pause once the level is down to fair
        double longestCool = 600;    // longest heat pause
        double heatShare = 0.5;      // largest share of the heat window spent in heat pauses
        double heatWindow = 1800;
        uint64_t pausedBytes = 4294967296;  // largest resident memory of a paused job

        friend bool operator==(const Limits&, const Limits&) = default;
        NORVO_CODING(Limits, shortTouch, quietToResume, ownerGrace, maxOwnerPauses, coolAtLeast, longestCool,
                     heatShare, heatWindow, pausedBytes)
    };

    // The default limits.
    static const Limits standard;

    enum class PauseReason { owner, heat };
    friend constexpr RawTable<PauseReason, 2> rawValues(PauseReason) {
        return {{{PauseReason::owner, "owner"}, {PauseReason::heat, "heat"}}};
    }

    // Running, or paused for a reason since a date. JSON: {"running":{}} or
    // {"paused":{"_0":reason,"since":date}}.
    struct Mode {
        struct Pause {
            PauseReason reason = PauseReason::owner;
            Date since{};
            friend bool operator==(const Pause&, const Pause&) = default;
        };
        std::optional<Pause> pause{};  // none while running

        static Mode running() { return {}; }
        static Mode paused(PauseReason reason, Date since) { return {Pause{reason, since}}; }
        bool isPaused() const { return pause.has_value(); }

        friend bool operator==(const Mode&, const Mode&) = default;

        Json toJson(const Coder& coder) const;
        // Fails with "Invalid number of keys found, expected one." unless exactly one of
        // "running" and "paused" is present (other keys are ignored).
        static std::expected<Mode, std::string> fromJson(const Json& json, const Coder& coder);
    };

    // What the caller must do.
    struct Action {
        enum class Kind { pause, giveBack, resume };
        Kind kind = Kind::resume;
        PauseReason reason = PauseReason::owner;  // of a pause
        std::string text{};                        // of a giveBack, shown to people

        static Action pause(PauseReason reason) { return {Kind::pause, reason, {}}; }
        static Action giveBack(std::string text) { return {Kind::giveBack, PauseReason::owner, std::move(text)}; }
        static Action resume() { return {}; }

        friend bool operator==(const Action& a, const Action& b) {
            if (a.kind != b.kind) return false;
            if (a.kind == Kind::pause) return a.reason == b.reason;
            if (a.kind == Kind::giveBack) return a.text == b.text;
            return true;
        }
    };

    // One finished heat pause.
    struct Span {
        Date start{};
        Date end{};
        friend bool operator==(const Span&, const Span&) = default;
        NORVO_CODING(Span, start, end)
    };

    explicit GuestPacer(Limits limits = standard) : limits(limits) {}

    Limits limits;

    const Mode& mode() const { return mode_; }
    // Owner pauses begun so far (heat pauses turned into owner pauses count too).
    int64_t ownerPauses() const { return ownerPauses_; }
    int64_t heatPauseCount() const { return heatPauseCount_; }
    // Finished heat pauses whose end lies within the heat window as of the last step.
    const std::vector<Span>& heatPauses() const { return heatPauses_; }
    // Total length of all finished pauses, in seconds.
    double pausedDone() const { return pausedDone_; }

    bool isPaused() const { return mode_.isPaused(); }
    std::optional<PauseReason> pauseReason() const;
    int64_t pauses() const { return ownerPauses_ + heatPauseCount_; }
    // Finished pauses plus the current one up to `now` (never below 0).
    double pausedSeconds(Date now) const;

    // The owner is at the Mac: input within the last minute and the screen unlocked.
    static bool ownerHere(const LendInputs& inputs);
    // The first hard condition that gives the Mac back at once, in a fixed order.
    static std::optional<std::string> hardStopReason(const LendInputs& inputs);

    // One step with fresh readings, the paused job's resident memory and the time: none
    // or one action. A giveBack leaves the counters and the mode as they are.
    std::vector<Action> step(const LendInputs& inputs, uint64_t pausedBytes, Date now);

    // Ends the current pause, if any: its length joins `pausedDone`, a heat pause its
    // span to `heatPauses`. The mode is running afterwards.
    void endPause(Date now);

    friend bool operator==(const GuestPacer&, const GuestPacer&) = default;

    static constexpr auto codingFields() {
        return std::make_tuple(field("limits", &GuestPacer::limits), field("mode", &GuestPacer::mode_),
                               field("ownerPauses", &GuestPacer::ownerPauses_),
                               field("heatPauseCount", &GuestPacer::heatPauseCount_),
                               field("heatPauses", &GuestPacer::heatPauses_),
                               field("pausedDone", &GuestPacer::pausedDone_));
    }

private:
    // After an owner pause, or a heat pause the owner interrupted: resume, or go on
    // pausing for heat while the Mac is at least serious.
    std::vector<Action> endOwnerPause(const LendInputs& inputs, Date now);

    Mode mode_{};
    int64_t ownerPauses_ = 0;
    int64_t heatPauseCount_ = 0;
    std::vector<Span> heatPauses_{};
    double pausedDone_ = 0;
};

// Through the shared coder a mode that cannot be read is a plain failure; its text comes
// from `GuestPacer::Mode::fromJson`.
template <>
struct Codec<GuestPacer::Mode> {
    static Json encode(const GuestPacer::Mode& mode, const Coder& coder) { return mode.toJson(coder); }
    static bool decode(const Json& json, const Coder& coder, GuestPacer::Mode& out) {
        auto mode = GuestPacer::Mode::fromJson(json, coder);
        if (!mode) return false;
        out = *mode;
        return true;
    }
};

}  // namespace norvo
