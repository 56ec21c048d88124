// The owner's presence as the test sets it.
#pragma once
#include "NorvoCore/Platform/PresenceHost.hpp"

namespace norvo::testing {

// Each answer starts as nullopt, so a test sets just those it needs; reads return copies and leave
// the fields alone, so repeated calls agree until the test changes one.
class FakePresenceHost final : public PresenceHost {
public:
    std::optional<std::map<std::string, std::string>> session;
    std::optional<bool> closed;
    std::optional<Json> levels;
    std::optional<Json> byProcess;

    std::optional<std::map<std::string, std::string>> consoleSession() override { return session; }
    std::optional<bool> clamshellClosed() override { return closed; }
    std::optional<Json> assertionLevels() override { return levels; }
    std::optional<Json> assertionsByProcess() override { return byProcess; }
};

}  // namespace norvo::testing
