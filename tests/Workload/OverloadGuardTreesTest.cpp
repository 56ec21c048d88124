/*
 * Runs OverloadGuard over hand-built process lists, so no test depends on what the machine is
 * running. The first group checks how parent links become trees and how a tree is then chosen,
 * named or given back. The second follows simulator devices: a UDID is read from a launchd_sim
 * sample, names come from device.plist files, and destinationNames joins both to the commands that
 * mention a device. simulatorStage comes last and keeps what it found in the guard between calls,
 * so the steps of its test depend on their order.
 */
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "tests/support/TempFolder.hpp"
#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvo {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;
using Guard = OverloadGuard;

using testing::GiB;

// The category is always aiTask; a test that needs another one overwrites it afterwards, as the
// simulatorStage test does.
ProcessSample task(int32_t pid, int32_t ppid, std::string name = "task", uint64_t bytes = 0,
                   std::string arguments = "", std::string path = "") {
    ProcessSample sample;
    sample.pid = pid;
    sample.ppid = ppid;
    sample.name = std::move(name);
    sample.memoryBytes = bytes;
    sample.arguments = std::move(arguments);
    sample.path = std::move(path);
    sample.category = ProcessCategory::aiTask;
    return sample;
}

// Order and duplicates are kept, so comparing the result also checks the order in which samples
// come back.
std::vector<int32_t> pidsOf(const std::vector<ProcessSample>& samples) {
    std::vector<int32_t> pids;
    for (const auto& sample : samples) pids.push_back(sample.pid);
    return pids;
}

std::map<int32_t, ProcessSample> byPid(const std::vector<ProcessSample>& samples) {
    std::map<int32_t, ProcessSample> map;
    // emplace keeps the first sample when a pid occurs twice.
    for (const auto& sample : samples) map.emplace(sample.pid, sample);
    return map;
}

TEST(OverloadGuardTrees, ProcessTreeFollowsOnlyRootsThatAreThere) {
    // Two levels hang below 10 (11 and 13, then 12 under 11), 20 stands alone, 21 names an absent
    // parent, and 30 is its own parent, which must not make the walk endless.
    const std::vector<ProcessSample> samples{task(10, 1), task(11, 10), task(12, 11), task(13, 10),
                                             task(20, 1), task(21, 99), task(30, 30), task(31, 30)};
    EXPECT_EQ(Guard::processTree({10}, samples), (std::set<int32_t>{10, 11, 12, 13}));
    // A root in the middle of a tree takes only what is below it: 11 brings 12, but neither its
    // parent 10 nor its sibling 13.
    EXPECT_EQ(Guard::processTree({11, 20}, samples), (std::set<int32_t>{11, 12, 20}));
    EXPECT_TRUE(Guard::processTree({99}, samples).empty());  // 21 names it as parent, but it is not there
    EXPECT_TRUE(Guard::processTree({}, samples).empty());
    EXPECT_EQ(Guard::processTree({30}, samples), (std::set<int32_t>{30, 31}));  // its own parent
}

TEST(OverloadGuardTrees, TreeRootIsTheTopmostAncestorInTheMap) {
    const auto map = byPid({task(10, 1), task(11, 10), task(12, 11), task(30, 30), task(40, 41), task(41, 40)});
    // The climb goes 12, 11, 10 and ends there because parent 1 is not in the map.
    EXPECT_EQ(Guard::treeRoot(12, map), 10);
    EXPECT_EQ(Guard::treeRoot(10, map), 10);
    // A pid without a sample is returned as its own root.
    EXPECT_EQ(Guard::treeRoot(77, map), 77);
    EXPECT_EQ(Guard::treeRoot(30, map), 30);  // a self-parent does not hang
    EXPECT_EQ(Guard::treeRoot(40, map), 41);  // a loop stops at its first repeat
    EXPECT_EQ(Guard::treeRoot(41, map), 40);
}

TEST(OverloadGuardTrees, GuestOwnersGiveASharedProcessToTheLowerGuest) {
    // 50 sits in 40's tree and is itself a guest; 60 is a guest that no sample has.
    const std::vector<ProcessSample> samples{task(40, 1), task(41, 40), task(50, 41), task(51, 50), task(70, 1)};
    // Both guests could claim 50 and 51, since 40 reaches them through 41. Guest 40 gets them,
    // including guest 50 itself, while the absent 60 and the unrelated 70 get no entry.
    EXPECT_EQ(Guard::guestOwners({50, 40, 60}, samples),
              (std::map<int32_t, int32_t>{{40, 40}, {41, 40}, {50, 40}, {51, 40}}));
    // With 40 no longer a guest, 50 owns itself and its child; the processes above it have no
    // owner.
    EXPECT_EQ(Guard::guestOwners({50}, samples), (std::map<int32_t, int32_t>{{50, 50}, {51, 50}}));
    EXPECT_TRUE(Guard::guestOwners({}, samples).empty());
}

TEST(OverloadGuardTrees, BiggestTreeNeedsOneGibibyteAndIsNamedAfterItsLargestMember) {
    // Together these are one byte short of 1 GiB.
    const std::vector<ProcessSample> under{task(10, 1, "zsh", GiB / 2), task(11, 10, "node", GiB / 2 - 1)};
    EXPECT_FALSE(Guard::biggestTree(under, {}));

    // A quarter, a half and a quarter add up to exactly 1 GiB, which is enough. The name comes
    // from clang, the largest member, and not from the root zsh.
    const std::vector<ProcessSample> exact{task(10, 1, "zsh", GiB / 4), task(12, 10, "clang", GiB / 2),
                                           task(11, 10, "ld", GiB / 4), task(20, 1, "small", 5)};
    const auto tree = Guard::biggestTree(exact, {});
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, (Guard::Tree{10, "clang", {10, 11, 12}, GiB}));
    // The second argument leaves out trees by their root. Without tree 10 only 5 bytes remain, far
    // below the minimum.
    EXPECT_FALSE(Guard::biggestTree(exact, {10}));

    // The program's own processes neither count nor name a tree, and the root is among
    // the pids only when it is a member.
    const std::vector<ProcessSample> own{task(10, 1, "kstnorvo", 8 * GiB), task(11, 10, "node", GiB),
                                         task(12, 10, "bun", 2 * GiB, "", "/Applications/Kestu Velsar.app/x"),
                                         task(30, 1, "python", GiB / 2), task(31, 30, "python", GiB / 2 + 1)};
    // Process 10 is dropped by its name and 12 by its path, which leaves tree 10 with the 1 GiB of
    // node. Tree 30 has GiB / 2 + GiB / 2 + 1 and wins by one byte; with the dropped processes
    // counted, tree 10 would have had 11 GiB.
    const auto rooted = Guard::biggestTree(own, {});
    ASSERT_TRUE(rooted);
    EXPECT_EQ(*rooted, (Guard::Tree{30, "python", {30, 31}, GiB + 1}));
    // The tree still carries root 10, although 10 is not in its pids. Code that uses a Tree must
    // not assume that the root is one of its members.
    EXPECT_EQ(Guard::biggestTree(own, {30}), (Guard::Tree{10, "node", {11}, GiB}));
    EXPECT_FALSE(Guard::biggestTree({}, {}));
}

TEST(OverloadGuardTrees, ReleaseGroupGivesBackTheTreeDemotedLast) {
    const std::vector<ProcessSample> tasks{task(10, 1), task(11, 10), task(20, 1), task(21, 20), task(30, 1)};
    const Date t = Date::since1970(1'700'000'000);
    // Tree 10 demoted at t (its earliest), tree 20 at t+5, 30 has no date (distant past).
    const std::map<int32_t, Date> at{{10, t.adding(9)}, {11, t}, {20, t.adding(5)}, {21, t.adding(6)}};
    // A tree counts from its earliest demotion: tree 10 from t, tree 20 from t+5, so 20 is the
    // latest. Judged by the latest member, tree 10 would win with t+9.
    EXPECT_EQ(Guard::releaseGroup(tasks, {10, 11, 20, 21, 30}, at), (std::set<int32_t>{20, 21}));
    // Any date beats a missing one, so tree 10 goes before 30.
    EXPECT_EQ(Guard::releaseGroup(tasks, {10, 11, 30}, at), (std::set<int32_t>{10, 11}));
    // 99 has no sample and so forms a group of its own. Neither has a date, which makes them
    // equal, and 99 is larger than 30.
    EXPECT_EQ(Guard::releaseGroup(tasks, {30, 99}, {}), (std::set<int32_t>{99}));  // equal instants: larger root
    EXPECT_TRUE(Guard::releaseGroup(tasks, {}, at).empty());
}

TEST(OverloadGuardTrees, OwnProcesses) {
    // The name has to match in full, so kstnorvo2 stays. The app folder counts in the path only: 3
    // and 4 are removed by it, while 5 merely mentions it in its arguments and stays.
    const std::vector<ProcessSample> samples{
        task(1, 0, "kstnorvo"), task(2, 0, "kstnorvo2"), task(3, 0, "x", 0, "", "/Applications/Kestu Norvo.app/Contents/MacOS/x"),
        task(4, 0, "x", 0, "", "/Applications/Kestu Velsar.app/Contents/MacOS/y"), task(5, 0, "x", 0, "/Kestu Velsar.app/")};
    EXPECT_EQ(pidsOf(Guard::withoutOwnProcesses(samples)), (std::vector<int32_t>{2, 5}));
}

const std::string udidA = "11111111-AAAA-4AAA-8AAA-111111111111";
const std::string udidB = "22222222-BBBB-4BBB-8BBB-222222222222";
const std::string udidC = "33333333-CCCC-4CCC-8CCC-333333333333";

// The UDID appears only inside the arguments, as the folder after "Devices/", which is where the
// guard has to find it.
ProcessSample device(int32_t pid, const std::string& udid) {
    return task(pid, 1, "launchd_sim", 0,
                "launchd_sim /Users/me/Library/Developer/CoreSimulator/Devices/" + udid + "/data/var/run/launchd_bootstrap.plist");
}

TEST(OverloadGuardDevices, DeviceUDID) {
    // The refused rows each break one condition: a UDID of 35 characters, one hyphen replaced by
    // X, a process name with a trailing space, a name that is only a prefix, and "devices" in
    // lower case.
    struct Case {
        std::string name;
        std::string arguments;
        std::optional<std::string> udid;
    } cases[] = {
        {"launchd_sim", "x/Devices/" + udidA + "/data", udidA},
        {"launchd_sim", "x/Devices/" + udidA, udidA},
        {"launchd_sim", "x/Devices/" + udidA.substr(0, 35), std::nullopt},
        {"launchd_sim", "x/Devices/11111111-AAAA-4AAAX8AAA-111111111111/", std::nullopt},  // three hyphens
        {"launchd_sim", "x/Devices/" + udidA + "-" + udidB, udidA},  // the first 36 characters
        {"launchd_sim ", "x/Devices/" + udidA, std::nullopt},
        {"launchd", "x/Devices/" + udidA, std::nullopt},
        {"launchd_sim", "x/devices/" + udidA, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Guard::deviceUDID(task(1, 0, c.name, 0, c.arguments)), c.udid) << c.arguments;
}

TEST(OverloadGuardDevices, DestinationNamesByUniqueNameInADestination) {
    // The second name holds parentheses and a star, so it is found only if names are matched
    // literally and not as a pattern. The third belongs to a device that has no running process in
    // the list below.
    const std::map<std::string, std::string> names{{udidA, "iPhone 16"}, {udidB, "iPhone (2nd) *"}, {udidC, "iPad"}};
    const std::vector<ProcessSample> all{device(500, udidA), device(600, udidB), task(501, 500), task(502, 501)};
    // After name= a device name has to end where the destination does: at the end of the text, a
    // comma, a quote, or a single space or tab before an option. Hence "iPhone 16 Pro" does not
    // select "iPhone 16", and neither do two spaces before -quiet. A name in quotes counts without
    // name=, and a UDID counts anywhere in these commands.
    struct Case {
        std::string arguments;
        std::set<std::string> found;
    } cases[] = {
        {"xcodebuild test -destination name=iPhone 16", {udidA}},
        {"xcodebuild test -destination name=iPhone 16 Pro", {}},
        {"xcodebuild -destination platform=iOS Simulator,name=iPhone 16,OS=18.0 test", {udidA}},
        {"xcodebuild -destination name=iPhone 16 -quiet", {udidA}},
        {"xcodebuild -destination name=iPhone 16\t-quiet", {udidA}},
        {"xcodebuild -destination name=iPhone 16  -quiet", {}},
        {"xcodebuild -destination 'name=iPhone 16'", {udidA}},
        {"xcodebuild -destination \"platform=iOS Simulator,name=iPhone 16\"", {udidA}},
        {"simctl boot \"iPhone 16\"", {udidA}},
        {"xcodebuild -destination name=iPhone 16\n", {}},  // "$" matches only at the very end
        {"xcodebuild name=iPhone (2nd) *", {udidB}},
        {"xcodebuild name=iPhone 2nd x", {}},
        {"simctl boot " + udidB, {udidB}},
        {"simctl boot " + udidC, {}},  // not running
        {"simctl list", {}},
    };
    for (const auto& c : cases) {
        const auto result = Guard::destinationNames(all, {task(9, 1, "xcodebuild", 0, c.arguments)}, {}, names);
        EXPECT_EQ(result.udids, c.found) << c.arguments;
    }

    const auto found = Guard::destinationNames(all, {task(9, 1, "x", 0, "name=iPhone 16")}, {}, names);
    // The result holds the whole tree of the device, found through the parents 500 and 501, while
    // deviceNames has only the launchd_sim process at its root.
    EXPECT_EQ(pidsOf(found.samples), (std::vector<int32_t>{500, 501, 502}));
    EXPECT_EQ(found.deviceNames, (std::map<int32_t, std::string>{{500, "iPhone 16"}}));
}

TEST(OverloadGuardDevices, DestinationNamesOfTwoDevicesWithOneName) {
    const std::map<std::string, std::string> names{{udidA, "iPhone 16"}, {udidB, "iPhone 16"}};
    const std::vector<ProcessSample> all{device(500, udidA), device(600, udidB)};
    // A name shared by two devices selects neither of them, whichever way it is written; only the
    // UDID still tells them apart.
    EXPECT_TRUE(Guard::destinationNames(all, {task(9, 1, "x", 0, "name=iPhone 16")}, {}, names).udids.empty());
    EXPECT_TRUE(Guard::destinationNames(all, {task(9, 1, "x", 0, "\"iPhone 16\"")}, {}, names).udids.empty());
    EXPECT_EQ(Guard::destinationNames(all, {task(9, 1, "x", 0, "-destination id=" + udidB)}, {}, names).udids,
              (std::set<std::string>{udidB}));
}

TEST(OverloadGuardDevices, KnownDevicesStayFoundWhileTheyRun) {
    const std::vector<ProcessSample> all{device(500, udidA), task(501, 500), device(600, udidB)};
    // No command mentions a device here. udidA is kept because it was known before and still runs,
    // udidC is dropped because it does not run, and the running udidB was never known.
    const auto result = Guard::destinationNames(all, {task(9, 1, "x", 0, "")}, {udidA, udidC}, {});
    EXPECT_EQ(result.udids, (std::set<std::string>{udidA}));
    EXPECT_EQ(pidsOf(result.samples), (std::vector<int32_t>{500, 501}));
    // Without an entry in the names map the device is called "Simulator".
    EXPECT_EQ(result.deviceNames, (std::map<int32_t, std::string>{{500, "Simulator"}}));
}

// A binary property list holding {"name": name} (ASCII name, at most 14 bytes).
std::string binaryPlist(const std::string& name) {
    // The header takes 8 bytes, which is why object 0 starts at 8. The dictionary takes three
    // bytes and the key five, so the next objects start at 11 and 16.
    std::string data = "bplist00";
    data += "\xD1\x01\x02";                                   // object 0 at 8: a dictionary, key 1, value 2
    data += "\x54name";                                       // object 1 at 11
    // The length sits in the low four bits of the marker. The format reserves the value 15 there
    // for longer strings, hence the limit of 14 bytes.
    data += static_cast<char>(0x50 | name.size()) + name;     // object 2 at 16
    // Taken before the offsets are appended, because the trailer has to say where they begin.
    const auto table = data.size();
    data += "\x08\x0B\x10";
    data += std::string(6, '\0') + "\x01\x01";
    // Numbers in the trailer are eight bytes, highest byte first.
    const auto number = [&](uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((value >> shift) & 0xFF);
    };
    // The order is fixed: the number of objects, the index of the top object, then the position of
    // the offset table.
    number(3);
    number(0);
    number(table);
    return data;
}

std::string xmlPlist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" + body + "</dict></plist>";
}

TEST(OverloadGuardDevices, SimulatorNamesFromEachDevicePlist) {
    TempFolder temp;
    const auto devices = temp / "real" / "Devices";
    temp.write("real/Devices/" + udidA + "/device.plist",
               xmlPlist("<key>UDID</key><string>" + udidA + "</string><key>name</key><string>iPhone 16</string>"));
    temp.write("real/Devices/" + udidB + "/device.plist", binaryPlist("iPad Air"));
    // From here on no folder yields a name: the XML breaks off, the name key is missing, the name
    // is a number, or there is no device.plist. One bad folder must not cost the others their
    // entries.
    temp.write("real/Devices/" + udidC + "/device.plist", "<?xml version=\"1.0\"?><plist><dict><key>name</key>");
    temp.write("real/Devices/no-name/device.plist", xmlPlist("<key>UDID</key><string>x</string>"));
    temp.write("real/Devices/number/device.plist", xmlPlist("<key>name</key><integer>5</integer>"));
    temp.write("real/Devices/empty/other.txt", "");
    // A plist directly in the devices folder belongs to no device.
    temp.write("real/Devices/device_set.plist", xmlPlist(""));

    const std::map<std::string, std::string> expected{{udidA, "iPhone 16"}, {udidB, "iPad Air"}};
    EXPECT_EQ(Guard::simulatorNames(devices), expected);

    // The devices folder may itself be a link; its contents are read the same way.
    fs::create_directory_symlink(devices, temp / "link");
    EXPECT_EQ(Guard::simulatorNames(temp / "link"), expected);
    EXPECT_TRUE(Guard::simulatorNames(temp / "missing").empty());
}

TEST(OverloadGuardDevices, SimulatorStageRecordsTheDevicesOfJobsAndOfAI) {
    const std::map<std::string, std::string> names{{udidA, "iPhone 16"}, {udidB, "iPad"}, {udidC, "Watch"}};
    // Job 100 runs xcodebuild naming iPhone 16; an AI task 200 boots the iPad.
    std::vector<ProcessSample> tasks{task(100, 1, "zsh"), task(101, 100, "xcodebuild", 0, "xcodebuild name=iPhone 16"),
                                     device(500, udidA), task(501, 500, "backboardd"),
                                     task(200, 1, "node", 0, "xcrun simctl boot \"iPad\""), device(600, udidB),
                                     task(601, 600, "SpringBoard"), device(700, udidC)};
    // task() marked these as AI tasks, but job 100 and its child are meant to be the user's own.
    tasks[0].category = ProcessCategory::userApp;
    tasks[1].category = ProcessCategory::userApp;
    // One guard serves all the steps below, since each relies on what the previous call stored.
    // tasks[4] is process 200 and tasks[6] is 601.
    Guard guard;
    // 601 is an AI task already: it is not added twice.
    auto stage = guard.simulatorStage(true, true, tasks, {tasks[4], tasks[6]}, {100}, names);
    EXPECT_EQ(stage.turnPids, (std::set<int32_t>{500, 501}));
    EXPECT_EQ(stage.turnDevicePids, (std::set<int32_t>{500}));
    // The job is credited with the device although its child 101 ran the command. Device 700 runs
    // too, but nobody names it, so it appears in none of the results.
    EXPECT_EQ(guard.turnUDIDs, (std::map<int32_t, std::vector<std::string>>{{100, {udidA}}}));
    EXPECT_EQ(guard.turnDevices, (std::map<int32_t, std::vector<int32_t>>{{100, {500}}}));
    EXPECT_EQ(guard.aiDevices, (std::set<std::string>{udidB}));
    EXPECT_EQ(stage.deviceNames, (std::map<int32_t, std::string>{{600, "iPad"}}));
    // The tasks passed in come first and in their order, then the device processes that were not
    // among them.
    EXPECT_EQ(pidsOf(stage.aiTasks), (std::vector<int32_t>{200, 601, 600}));

    // Once the commands ended, the devices stay attributed while they run.
    tasks[1].arguments = "xcodebuild";
    // Now no command names a device, so the attribution can only come from the stored UDIDs.
    tasks[4].arguments = "node";
    stage = guard.simulatorStage(true, true, tasks, {tasks[4]}, {100}, names);
    EXPECT_EQ(guard.turnUDIDs, (std::map<int32_t, std::vector<std::string>>{{100, {udidA}}}));
    EXPECT_EQ(guard.aiDevices, (std::set<std::string>{udidB}));
    EXPECT_EQ(pidsOf(stage.aiTasks), (std::vector<int32_t>{200, 600, 601}));

    // A device that ended is forgotten; a job that left gives up its entry.
    tasks.erase(tasks.begin() + 2);  // device 500
    // The erase moved later samples down by one, so process 200 is now tasks[3]. Process 501 is
    // still listed, but without its launchd_sim parent it belongs to no device.
    stage = guard.simulatorStage(true, true, tasks, {tasks[3]}, {100}, names);
    EXPECT_FALSE(guard.turnUDIDs);
    EXPECT_FALSE(guard.turnDevices);
    EXPECT_TRUE(stage.turnPids.empty());
    stage = guard.simulatorStage(true, true, tasks, {tasks[3]}, {}, names);
    EXPECT_FALSE(guard.turnDevices);

    // Switched off: everything forgotten, the AI tasks as they were.
    guard.turnDevices = std::map<int32_t, std::vector<int32_t>>{{1, {2}}};
    // turnDevices was given a value by hand because it was already empty, so that the clearing can
    // be seen. Device 600 still runs, so aiDevices empties because of the switch and not because
    // the device ended.
    stage = guard.simulatorStage(true, false, tasks, {tasks[3]}, {100}, names);
    EXPECT_FALSE(guard.turnDevices);
    EXPECT_FALSE(guard.turnUDIDs);
    EXPECT_TRUE(guard.aiDevices.empty());
    EXPECT_EQ(pidsOf(stage.aiTasks), (std::vector<int32_t>{200}));
    EXPECT_TRUE(stage.deviceNames.empty());
}

}  // namespace
}  // namespace norvo
