/*
 * Follows VPN tunnels from look to look and reports which came up and which dropped, with a likely
 * cause. Sessions are keyed by tunnel name; a look refreshes those it sees, and one that stays
 * missing for the debounce time becomes a drop. The cause is judged from remembered times of
 * sleep, waking and network change, so these are updated before the sessions are examined. Sleep
 * notices refine the times, but a long gap between looks is taken as sleep without them.
 */
#include "NorvoCore/Measure/VPNWatch.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <cmath>

namespace norvo {
namespace {

constexpr double sleepGap = 60;          // a pause between looks longer than this was a sleep
constexpr double sleepMargin = 60;       // a tunnel missing this close to a sleep went with it
constexpr double networkMargin = 30;     // ... this close to an underlay change went with it
constexpr double trafficWindow = 600;    // seconds of traffic a session keeps
constexpr double quietLength = 600;      // a session at least this long ...
constexpr uint64_t quietBytes = 50000;   // ... that moved less than this lately was idle
constexpr double longDrop = 1800;        // only drops longer than this are compared
constexpr double sameLengthMargin = 300;
constexpr uint64_t resetThreshold = 3221225472;  // 3 × 2^30: a larger step is a counter reset

// Bytes moved between two readings of a 32-bit link counter: a wrap counts, a reset
// adds nothing.
uint64_t bytesMoved(uint64_t current, uint64_t previous) {
    // Unsigned 32-bit subtraction handles the wrap: from 4294967290 to 10 is 16 bytes. A fall from
    // 1000000 to 0 gives 4293967296, above the threshold, and counts as a reset.
    const uint32_t difference = static_cast<uint32_t>(current) - static_cast<uint32_t>(previous);
    return difference > resetThreshold ? 0 : difference;
}

}  // namespace

std::string VPNDrop::id() const {
    std::string seconds = shortestText(date.secondsSince2001());
    // Whole numbers get a fraction, so "7000" becomes "7000.0"; infinite and NaN dates keep their
    // text.
    if (std::isfinite(date.secondsSince2001()) && seconds.find_first_of(".e") == std::string::npos)
        seconds += ".0";
    return seconds + " " + name;
}

VPNWatch::Update VPNWatch::update(const VPNDetect::Reading& reading, const std::vector<VPNDrop>& history, Date now) {
    Update result;

    if (lastLook_ && now.since(*lastLook_) > sleepGap) {
        // A sleep notice at or after the last look is more exact and is kept; otherwise the last
        // look stands for the start of sleep.
        if (!(sleepStarted_ && *sleepStarted_ >= *lastLook_)) sleepStarted_ = lastLook_;
        woke_ = now;
    }
    lastLook_ = now;

    // The first look has nothing to compare with and records no change.
    if (underlay_ && *underlay_ != reading.underlay) networkChanged_ = now;
    underlay_ = reading.underlay;

    std::set<std::string> seen;
    for (const auto& tunnel : reading.tunnels) {
        const std::string& key = tunnel.name;
        seen.insert(key);
        auto found = sessions.find(key);
        if (found == sessions.end()) {
            // Tunnels already there at the first look get a session but are not announced as new.
            if (started_) result.up.push_back(key);
            // Starting from the current counters makes the first look add zero bytes, not the
            // interface's whole past traffic.
            found = sessions.emplace(key, Session{key, now, {tunnel.inBytes, tunnel.outBytes}, {}, std::nullopt}).first;
        }
        Session& session = found->second;
        const uint64_t bytes =
            bytesMoved(tunnel.inBytes, session.last.first) + bytesMoved(tunnel.outBytes, session.last.second);
        session.traffic.emplace_back(now, bytes);
        std::erase_if(session.traffic, [&](const auto& entry) { return now.since(entry.first) > trafficWindow; });
        session.last = {tunnel.inBytes, tunnel.outBytes};
        // A tunnel back within the debounce time continues its old session, start time included.
        session.missingSince.reset();
    }
    started_ = true;

    for (auto it = sessions.begin(); it != sessions.end();) {
        Session& session = it->second;
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        // The first look that missed the tunnel dates the drop, not the later one that confirms
        // it.
        const Date missingAt = session.missingSince.value_or(now);
        session.missingSince = missingAt;
        if (now.since(missingAt) < debounce) {
            ++it;
            continue;
        }

        VPNDrop drop;
        drop.name = it->first;
        drop.date = missingAt;
        for (const auto& [date, bytes] : session.traffic) drop.recentBytes += bytes;

        // The sleep must have begun within this session, and the loss must fall between 60 s
        // before it and 60 s after waking. Without a known wake time, now takes its place.
        const bool slept = sleepStarted_ && *sleepStarted_ > session.since &&
                           missingAt >= sleepStarted_->adding(-sleepMargin) &&
                           missingAt <= woke_.value_or(now).adding(sleepMargin);
        Date end = missingAt;
        if (slept) {
            drop.cause = VPNDrop::Cause::sleep;
            // Time asleep does not count: a session begun at 0, asleep at 1000 and missed at 5000
            // lasted 1000 s.
            end = *sleepStarted_ < missingAt ? *sleepStarted_ : missingAt;
        }
        drop.lasted = std::max(0.0, end.since(session.since));
        if (!slept) {
            // Network causes are tested before quiet, so an idle session lost with its network is
            // blamed on the network.
            if (reading.underlay.empty())
                drop.cause = VPNDrop::Cause::network;
            else if (networkChanged_ && *networkChanged_ > session.since &&
                     std::fabs(networkChanged_->since(missingAt)) <= networkMargin)
                drop.cause = VPNDrop::Cause::network;
            else if (drop.lasted >= quietLength && drop.recentBytes < quietBytes)
                drop.cause = VPNDrop::Cause::quiet;
            else
                drop.cause = VPNDrop::Cause::unknown;
            for (const auto& earlier : history)
                if (earlier.name == drop.name && earlier.cause != VPNDrop::Cause::sleep && earlier.lasted > longDrop &&
                    std::fabs(earlier.lasted - drop.lasted) <= sameLengthMargin)
                    ++drop.sameLength;
        }
        result.drops.push_back(std::move(drop));
        // erase returns the next session, so this path must not advance the iterator itself.
        it = sessions.erase(it);
    }
    return result;
}

void VPNWatch::willSleep(Date at) {
    sleepStarted_ = at;
    // An earlier wake time would otherwise close the window of the new sleep too soon.
    woke_.reset();
}

void VPNWatch::didWake(Date at) { woke_ = at; }

// Ends the session without a drop. If the tunnel is still up, the next look opens a new session
// and announces it.
void VPNWatch::forget(const std::string& name) { sessions.erase(name); }

}  // namespace norvo
