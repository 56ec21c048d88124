/*
 * Tests how session, lid and sleep-inhibitor state is read on Linux. The static parsers get sample
 * text first. A host then works on fake folders and scripts, where the seat file supplies the
 * session id that is handed to loginctl, and busctl's JSON supplies the assertions. Missing
 * sources must give no answer instead of a default one.
 */
#include "NorvoCore/Platform/Linux/LinuxPresenceHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::TempFolder;

std::filesystem::path script(const TempFolder& folder, const std::string& name, const std::string& body) {
    const auto path = folder.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

TEST(LinuxPresenceHostTest, SeatFilesNameTheActiveSession) {
    // ACTIVE_UID begins with the same letters, so the key must match right up to the equals sign.
    EXPECT_EQ(LinuxPresenceHost::activeSession("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n"), "c2");
    EXPECT_EQ(LinuxPresenceHost::activeSession("IS_SEAT0=1\n"), std::nullopt);
    EXPECT_EQ(LinuxPresenceHost::activeSession("ACTIVE=\n"), std::nullopt);
    // The id becomes a command-line argument of loginctl, where a leading dash would be read as an
    // option.
    EXPECT_EQ(LinuxPresenceHost::activeSession("ACTIVE=--all\n"), std::nullopt);  // never an option
    EXPECT_EQ(LinuxPresenceHost::activeSession("ACTIVE=a b\n"), std::nullopt);
}

TEST(LinuxPresenceHostTest, LidStates) {
    // The optional keeps three answers apart: false is a lid known to be open, nullopt an unknown
    // one.
    EXPECT_EQ(LinuxPresenceHost::lidClosed("state:      open\n"), false);
    EXPECT_EQ(LinuxPresenceHost::lidClosed("state:      closed\n"), true);
    EXPECT_EQ(LinuxPresenceHost::lidClosed("state:      unknown\n"), std::nullopt);
    EXPECT_EQ(LinuxPresenceHost::lidClosed(""), std::nullopt);
}

TEST(LinuxPresenceHostTest, InhibitorsBecomeAssertions) {
    // Each entry holds what, who, why, mode, uid and pid.
    const auto byProcess = LinuxPresenceHost::inhibitorAssertions(
        R"j({"type":"a(ssssuu)","data":[[["sleep:idle","Videos","Playing","block",1000,4242],)j"
        R"j(["sleep","NetworkManager","Disconnect","delay",0,803],["handle-lid-switch","Shell","x","block",1000,900],)j"
        R"j(["idle","Odd","x","block",1000,-1]]]})j");
    ASSERT_TRUE(byProcess);
    // "sleep" and "idle" map to one assertion each, with level 1 for block and 0 for delay. The
    // lid switch entry and the pid of -1 yield nothing.
    EXPECT_EQ(*byProcess, (Json{{"4242",
                                 {{{"AssertType", "PreventUserIdleSystemSleep"}, {"AssertLevel", 1}},
                                  {{"AssertType", "PreventUserIdleDisplaySleep"}, {"AssertLevel", 1}}}},
                                {"803", {{{"AssertType", "PreventUserIdleSystemSleep"}, {"AssertLevel", 0}}}}}));
    // No inhibitors is a valid, empty answer, unlike the unreadable replies below.
    EXPECT_EQ(LinuxPresenceHost::inhibitorAssertions(R"j({"type":"a(ssssuu)","data":[[]]})j"), Json::object());
    EXPECT_FALSE(LinuxPresenceHost::inhibitorAssertions("Failed to connect to bus"));
    EXPECT_FALSE(LinuxPresenceHost::inhibitorAssertions(R"({"data":"none"})"));
}

TEST(LinuxPresenceHostTest, ReadsThroughTheSessionManagerTools) {
    TempFolder folder;
    folder.write("run/seats/seat0", "IS_SEAT0=1\nACTIVE=7\n");
    folder.write("proc/acpi/button/lid/LID0/state", "state:      closed\n");
    // The script fails unless asked about session 7, which ties the call to the seat file.
    const auto loginctl = script(folder, "loginctl",
                                 "[ \"$*\" = 'show-session 7 -p LockedHint -p IdleHint -p IdleSinceHintMonotonic' ] || exit 1\n"
                                 "printf 'LockedHint=yes\\nIdleHint=no\\nIdleSinceHintMonotonic=0\\n'\n");
    const auto busctl = script(folder, "busctl",
                               "printf '{\"type\":\"a(ssssuu)\",\"data\":[[[\"idle\",\"Videos\",\"x\",\"block\",1000,42]]]}'\n");
    LinuxPresenceHost host({folder / "proc", folder / "run", loginctl, busctl});
    EXPECT_EQ(host.consoleSession(), (std::map<std::string, std::string>{
                                         {"LockedHint", "yes"}, {"IdleHint", "no"}, {"IdleSinceHintMonotonic", "0"}}));
    EXPECT_EQ(host.clamshellClosed(), true);
    // An assertion nobody holds is listed with level 0, not left out.
    EXPECT_EQ(host.assertionLevels(), (Json{{"PreventUserIdleDisplaySleep", 1}, {"PreventUserIdleSystemSleep", 0}}));

    LinuxPresenceHost bare({folder / "none", folder / "none", folder / "none", folder / "none"});
    EXPECT_FALSE(bare.consoleSession());
    EXPECT_FALSE(bare.clamshellClosed());
    EXPECT_FALSE(bare.assertionLevels());
    EXPECT_FALSE(bare.assertionsByProcess());
}

}  // namespace
}  // namespace norvo
