/*
 * Decides from the current state of the Mac whether a guest job goes on, pauses, resumes or is
 * given back. step() tests the hard stops first, then starts a pause if the job is running and one
 * is due, or else checks whether the present pause may end or has lasted too long. A pause is for
 * the owner or for heat, and one can pass into the other without a resume between. The mode, the
 * pause counts, the paused time and past heat pauses carry over between calls, so the outcome
 * depends on earlier steps.
 */
#include "NorvoCore/Workload/GuestPacer.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>

namespace norvo {

const GuestPacer::Limits GuestPacer::standard{};

// Writes one key that names the mode: "running" with an empty object, or "paused" with the reason
// under "_0" and the start under "since". fromJson() expects just this form.
Json GuestPacer::Mode::toJson(const Coder& coder) const {
    Json json = Json::object();
    if (!pause) {
        json["running"] = Json::object();
        return json;
    }
    json["paused"] = Json{{"_0", std::string(rawValue(pause->reason))},
                          {"since", Codec<Date>::encode(pause->since, coder)}};
    return json;
}

std::expected<GuestPacer::Mode, std::string> GuestPacer::Mode::fromJson(const Json& json, const Coder& coder) {
    if (!json.is_object()) return std::unexpected("A mode must be an object.");
    const bool running = json.contains("running");
    const bool paused = json.contains("paused");
    if (running == paused) return std::unexpected("Invalid number of keys found, expected one.");
    if (running) {
        if (!json["running"].is_object()) return std::unexpected("The running mode must be an object.");
        return Mode::running();
    }
    const Json& values = json["paused"];
    if (!values.is_object()) return std::unexpected("The paused mode must be an object.");
    const auto reason = values.find("_0");
    if (reason == values.end() || !reason->is_string())
        return std::unexpected("The paused mode has no reason.");
    const auto reasonValue = fromRawValue<PauseReason>(reason->get_ref<const std::string&>());
    if (!reasonValue) return std::unexpected("The pause reason is neither \"owner\" nor \"heat\".");
    const auto since = values.find("since");
    Date sinceValue;
    if (since == values.end() || !Codec<Date>::decode(*since, coder, sinceValue))
        return std::unexpected("The paused mode has no start date.");
    return Mode::paused(*reasonValue, sinceValue);
}

std::optional<GuestPacer::PauseReason> GuestPacer::pauseReason() const {
    if (!mode_.pause) return std::nullopt;
    return mode_.pause->reason;
}

double GuestPacer::pausedSeconds(Date now) const {
    if (!mode_.pause) return pausedDone_;
    // The open pause counts up to now; a start later than now adds 0 instead of taking time away.
    return pausedDone_ + std::max(0.0, now.since(mode_.pause->since));
}

bool GuestPacer::ownerHere(const LendInputs& inputs) {
    return inputs.idleSeconds < 60 && !inputs.screenLocked;
}

// The first match wins, so on battery with the lid closed the reason given is the lid. Only
// critical heat stops here; serious heat is left to step(), which pauses.
std::optional<std::string> GuestPacer::hardStopReason(const LendInputs& inputs) {
    if (!inputs.lidOpen) return "the lid was closed";
    if (!inputs.onAC) return "on battery";
    if (inputs.displayAssertion) return "a call or a video";
    if (inputs.memoryPressure == MemoryPressureLevel::critical) return "memory critical";
    if (inputs.ownQueueBusy) return "this Mac's own AI work";
    if (inputs.thermal == Thermal::critical) return "too hot";
    return std::nullopt;
}

void GuestPacer::endPause(Date now) {
    if (mode_.pause) {
        pausedDone_ += std::max(0.0, now.since(mode_.pause->since));
        // Only heat pauses are kept as spans, for the share of hot time that step() works out
        // later.
        if (mode_.pause->reason == PauseReason::heat) heatPauses_.push_back({mode_.pause->since, now});
    }
    mode_ = Mode::running();
}

std::vector<GuestPacer::Action> GuestPacer::endOwnerPause(const LendInputs& inputs, Date now) {
    endPause(now);
    // A direct resume would start the job on a hot machine, so a heat pause opens at the moment
    // the owner's pause is closed.
    if (inputs.thermal >= Thermal::serious) {
        ++heatPauseCount_;
        mode_ = Mode::paused(PauseReason::heat, now);
        return {};  // the job stays paused, now for heat
    }
    return {Action::resume()};
}

std::vector<GuestPacer::Action> GuestPacer::step(const LendInputs& inputs, uint64_t pausedBytes, Date now) {
    std::erase_if(heatPauses_, [&](const Span& span) { return now.since(span.end) > limits.heatWindow; });

    if (auto reason = hardStopReason(inputs)) return {Action::giveBack(std::move(*reason))};

    const double idle = inputs.idleSeconds;
    const bool owner = ownerHere(inputs);
    // The owner's pause starts at the owner's last input, not at this step.
    const auto ownerPauseFrom = [&] { return now.adding(-std::max(idle, 0.0)); };

    if (!mode_.pause) {
        if (owner) {
            if (ownerPauses_ >= limits.maxOwnerPauses) return {Action::giveBack("the owner is back")};
            ++ownerPauses_;
            mode_ = Mode::paused(PauseReason::owner, ownerPauseFrom());
            return {Action::pause(PauseReason::owner)};
        }
        if (inputs.thermal >= Thermal::serious) {
            ++heatPauseCount_;
            mode_ = Mode::paused(PauseReason::heat, now);
            return {Action::pause(PauseReason::heat)};
        }
        return {};
    }

    // A paused job is held to a stricter rule: pressure above normal gives it back, where a
    // running job is given back only at critical.
    if (inputs.memoryPressure != MemoryPressureLevel::normal) return {Action::giveBack("memory pressure while paused")};
    if (pausedBytes > limits.pausedBytes)
        return {Action::giveBack("the paused job holds " + std::to_string(pausedBytes / 1048576) + " MB")};
    const double length = now.since(mode_.pause->since);

    if (mode_.pause->reason == PauseReason::heat) {
        if (owner) {
            if (ownerPauses_ >= limits.maxOwnerPauses) return {Action::giveBack("the owner is back")};
            // Closing the heat pause first records its span and time before the mode is
            // overwritten.
            endPause(now);
            ++ownerPauses_;
            mode_ = Mode::paused(PauseReason::owner, ownerPauseFrom());
            return {};  // already paused
        }
        if (length >= limits.longestCool)
            return {Action::giveBack("too hot for " + std::to_string(truncateToInt64(limits.longestCool / 60)) +
                                     " min")};
        // At nominal the job may go on at once, at fair only after coolAtLeast; at serious it
        // stays paused.
        if (inputs.thermal == Thermal::nominal || (inputs.thermal == Thermal::fair && length >= limits.coolAtLeast)) {
            endPause(now);
            const Date windowStart = now.adding(-limits.heatWindow);
            double hot = 0;
            // The span just closed is included. Each one is cut at the start of the window: with a
            // window of 3600 s, a pause from 4000 s to 3400 s ago adds 200 s.
            for (const Span& span : heatPauses_) hot += std::max(0.0, span.end.since(std::max(span.start, windowStart)));
            if (hot > limits.heatShare * limits.heatWindow) return {Action::giveBack("too hot too often")};
            return {Action::resume()};
        }
        return {};
    }

    if (inputs.screenLocked) return endOwnerPause(inputs, now);
    // Using the Mac for longer than a short touch since the pause began.
    if (length - idle > limits.shortTouch) return {Action::giveBack("the owner is back")};
    if (idle >= limits.quietToResume) return endOwnerPause(inputs, now);
    if (length >= limits.ownerGrace) return {Action::giveBack("the owner is back")};
    return {};
}

}  // namespace norvo
