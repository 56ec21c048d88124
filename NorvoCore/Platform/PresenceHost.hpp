// Signs of the owner at the machine: the console session's properties (screen lock and
// idle state), the lid, and the assertions by which programs keep the display awake.
// The seam hands the answers over as the system shapes them; every rule that reads
// them is the library's.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <map>
#include <optional>
#include <string>

namespace norvo {

class PresenceHost {
public:
    virtual ~PresenceHost() = default;

    // The console session's properties as texts by name: "LockedHint" and "IdleHint"
    // ("yes" or "no"), "IdleSinceHintMonotonic" (microseconds of the monotonic clock
    // when the session went idle). Absent without a console session.
    virtual std::optional<std::map<std::string, std::string>> consoleSession() = 0;
    // True while the lid is closed; absent on a machine without a lid.
    virtual std::optional<bool> clamshellClosed() = 0;
    // An object from assertion type ("PreventUserIdleDisplaySleep", ...) to its level;
    // absent when the system does not answer.
    virtual std::optional<Json> assertionLevels() = 0;
    // An object from process id (decimal text) to a list of assertion objects, each with
    // "AssertType" and "AssertLevel"; absent when the system does not answer.
    virtual std::optional<Json> assertionsByProcess() = 0;

    // This machine.
    static PresenceHost& live();
};

}  // namespace norvo
