/*
 * Checks which simulator runtimes and device support folders the cleanup code offers as old. The
 * early tests feed the pure steps by hand: version parsing and ordering, reading one JSON entry,
 * the group key, then the rules that pick old runtimes from a list. The fixture tests run the same
 * path end to end, with a shell script standing in for xcrun below a temporary tool root. The last
 * test builds a home folder and reads it through HOME. Ages are measured from one fixed time, so
 * results don't depend on the real clock.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using Version = std::vector<int64_t>;

using testing::day;
// This is 2027-01-15 08:00 UTC. The dates in runtimeList are chosen against it: midnight on 14
// January is 32 hours earlier, well within the 30 days that keep a runtime.
const Date now = Date::since1970(1'800'000'000);

TEST(Versions, NumbersAndOrder) {
    struct Case {
        Version a, b;
        bool newer;
    };
    // Parts compare as numbers from the left, and a longer version wins when the shared parts are
    // equal, so 17.2.1 is newer than 17.2. Equal versions, two empty ones included, are not newer
    // either way round, which keeps this a strict ordering.
    const std::vector<Case> order{
        {{17, 10}, {17, 9}, true}, {{17, 9}, {17, 10}, false}, {{17, 2, 1}, {17, 2}, true},
        {{17, 2}, {17, 2, 1}, false}, {{17, 2}, {17, 2}, false}, {{16}, {17, 0}, false},
        {{}, {}, false},           {{1}, {}, true},
    };
    for (const auto& c : order) EXPECT_EQ(Cleanup::isNewerVersion(c.a, c.b), c.newer);

    struct Text {
        std::string text;
        std::optional<Version> version;
    };
    // A version needs at least two parts joined by a dot, so "iOS 17" has none, and at most four
    // parts are kept. The model number in "iPhone14,2 17.2" must not be taken for the version.
    const std::vector<Text> texts{
        {"iPhone14,2 17.2 (21C62)", Version{17, 2}},
        {"17.2.1 (21C66)", Version{17, 2, 1}},
        {"1.2.3.4.5", Version{1, 2, 3, 4}},
        {"watchOS 10.0", Version{10, 0}},
        {"iOS 17", std::nullopt},
        {"a14,2.3", std::nullopt},  // the 2.3 follows a comma
        {"no version", std::nullopt},
        {"99999999999999999999.1", Version{1}},  // a part beyond 64 bits is dropped
    };
    for (const auto& t : texts) EXPECT_EQ(Cleanup::versionNumbers(t.text), t.version) << t.text;
}

TEST(RuntimeInfo, ReadsAnEntryWithDefaults) {
    const auto read = [](const std::string& key, const char* entry) {
        // The parse result is dereferenced directly, so entries given here must be valid JSON;
        // only their shape may be wrong.
        return Cleanup::RuntimeInfo::read(key, *parseJson(entry));
    };
    // The version is the one required field and must be a string: the number 17.2 is refused, as
    // is an entry that isn't an object.
    EXPECT_FALSE(read("K", R"({"identifier": "X"})"));
    EXPECT_FALSE(read("K", R"({"version": 17.2})"));
    EXPECT_FALSE(read("K", R"([1])"));

    const auto bare = read("K", R"({"version": "17.2"})");
    ASSERT_TRUE(bare);
    // Without an identifier the key of the entry serves as the id. The other absent fields become
    // empty, zero, never used and not deletable, so an incomplete entry is not offered for
    // deletion.
    EXPECT_EQ(*bare, (Cleanup::RuntimeInfo{"K", "", "", "17.2", 0, std::nullopt, false}));

    const auto full = read("K", R"({"version": "17.2", "identifier": "ID", "runtimeIdentifier": "com.apple.R",
        "platformIdentifier": "com.apple.platform.iphonesimulator", "sizeBytes": 9007199254740993,
        "lastUsedAt": "2026-12-01T12:00:00+02:00", "deletable": true})");
    ASSERT_TRUE(full);
    // The size is 2^53 + 1, which a double can't hold, so reading it through floating point would
    // fail here. The +02:00 offset must be applied, making 12:00 into 10:00 UTC, and the platform
    // loses its "com.apple.platform." prefix.
    EXPECT_EQ(*full, (Cleanup::RuntimeInfo{"ID", "com.apple.R", "iphonesimulator", "17.2", 9007199254740993,
                                          Date::fromISO8601("2026-12-01T10:00:00Z"), true}));

    struct Odd {
        const char* entry;
        int64_t bytes;
        bool used;
        bool deletable;
    };
    // A bad optional field falls back to its default without rejecting the entry. A size counts
    // only if it is a whole number that fits in int64_t: 2.0 gives 2, while 1.5 and 2^64 - 1 give
    // 0. The number 1 is not accepted as true.
    const std::vector<Odd> odd{
        {R"({"version": "1.0", "sizeBytes": 1.5})", 0, false, false},
        {R"({"version": "1.0", "sizeBytes": 2.0})", 2, false, false},
        {R"({"version": "1.0", "sizeBytes": "12"})", 0, false, false},
        {R"({"version": "1.0", "sizeBytes": 18446744073709551615})", 0, false, false},
        {R"({"version": "1.0", "lastUsedAt": "2026-12-01T10:00:00.250Z"})", 0, false, false},
        {R"({"version": "1.0", "lastUsedAt": "2026-12-01T10:00:00Z", "deletable": 1})", 0, true, false},
    };
    for (const auto& o : odd) {
        const auto info = read("K", o.entry);
        ASSERT_TRUE(info) << o.entry;
        EXPECT_EQ(info->bytes, o.bytes) << o.entry;
        EXPECT_EQ(info->used.has_value(), o.used) << o.entry;
        EXPECT_EQ(info->deletable, o.deletable) << o.entry;
    }
}

// Builds a runtime of 1000 bytes whose runtime identifier is "runtime-" plus the id, the form the
// in-use sets must name. No value for usedDaysAgo means never used; fractions of a day are
// allowed.
Cleanup::RuntimeInfo ios(std::string id, std::string version, std::optional<double> usedDaysAgo,
                         bool deletable = true, std::string platform = "iphonesimulator") {
    std::optional<Date> used;
    if (usedDaysAgo) used = now.adding(-*usedDaysAgo * day);
    return {id, "runtime-" + id, std::move(platform), std::move(version), 1000, used, deletable};
}

// Runtimes compete only within a group, so a runtime made for one device model must not be
// measured against the general ones. The model suffix counts only at the very end of the runtime
// identifier.
TEST(RuntimeInfo, GroupKeys) {
    auto info = ios("A", "17.2", std::nullopt);
    info.runtime = "com.apple.CoreSimulator.SimRuntime.iOS-17-2";
    EXPECT_EQ(Cleanup::runtimeGroupKey(info), "iphonesimulator");
    info.runtime = "com.apple.CoreSimulator.SimRuntime.iOS-17-2-iPhone16-1";
    EXPECT_EQ(Cleanup::runtimeGroupKey(info), "iphonesimulator-iPhone16-1");
    info.runtime = "com.apple.CoreSimulator.SimRuntime.iOS-17-2-iPhone16-1.x";
    EXPECT_EQ(Cleanup::runtimeGroupKey(info), "iphonesimulator") << "end-only $";
}

TEST(OldRuntimes, Rules) {
    using Infos = std::vector<Cleanup::RuntimeInfo>;
    struct Case {
        const char* name;
        Infos infos;
        std::set<std::string> inUse;
        std::vector<std::string> labels;
    };
    // Within a group the newest version and the most recently used runtime stay, as do those in
    // use, not deletable or used within 30 days. With 17.2 never used and 16.4 used 40 days ago,
    // both stay: one is newest, the other most recently used. Expected labels are in sorted order,
    // not input order, so visionOS comes before watchOS.
    const std::vector<Case> cases{
        {"older one idle", {ios("A", "17.2", 2), ios("B", "16.4", 40)}, {}, {"iOS 16.4 · B"}},
        {"older one is the most recent", {ios("A", "17.2", 20), ios("B", "16.4", 10)}, {}, {}},
        {"newest and most recent alike",
         {ios("A", "17.2", 1), ios("B", "17.0", 50), ios("C", "16.4", std::nullopt)},
         {},
         {"iOS 16.4 · C", "iOS 17.0 · B"}},
        {"used exactly 30 days ago", {ios("A", "17.2", 1), ios("B", "16.4", 30)}, {}, {}},
        {"used 30 days and a second ago", {ios("A", "17.2", 1), ios("B", "16.4", 30 + 1.0 / day)}, {}, {"iOS 16.4 · B"}},
        {"the only one ever used", {ios("A", "17.2", std::nullopt), ios("B", "16.4", 40)}, {}, {}},
        {"in use by a device", {ios("A", "17.2", 1), ios("B", "16.4", 90)}, {"runtime-B"}, {}},
        {"not deletable", {ios("A", "17.2", 1), ios("B", "16.4", 90, false)}, {}, {}},
        {"alone in its group", {ios("A", "17.2", 1), ios("T", "16.0", 400, true, "appletvsimulator")}, {}, {}},
        {"numbers, not text", {ios("A", "17.9", std::nullopt), ios("B", "17.10", std::nullopt)}, {}, {"iOS 17.9 · A"}},
        {"equal versions keep the first",
         {ios("A", "17.2", std::nullopt), ios("B", "17.2", std::nullopt)},
         {},
         {"iOS 17.2 · B"}},
        {"platform names",
         {ios("W1", "10.0", std::nullopt, true, "watchsimulator"), ios("W2", "11.0", 1, true, "watchsimulator"),
          ios("V1", "1.0", std::nullopt, true, "xrsimulator"), ios("V2", "2.0", 1, true, "xrsimulator"),
          ios("O1", "1.0", std::nullopt, true, "other"), ios("O2", "2.0", 1, true, "other")},
         {},
         {"other 1.0 · O1", "visionOS 1.0 · V1", "watchOS 10.0 · W1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> labels;
        for (const auto& runtime : Cleanup::oldRuntimes(c.infos, c.inUse, now)) {
            labels.push_back(runtime.label);
            EXPECT_EQ(runtime.bytes, 1000);
            EXPECT_TRUE(runtime.label.ends_with(" · " + runtime.id));
        }
        EXPECT_EQ(labels, c.labels) << c.name;
    }
}

class SimulatorRuntimes : public ::testing::Test {
protected:
    SimulatorRuntimes() : root_("KSTNORVO_TOOL_ROOT", folder_.path().c_str()) {}

    // The script answers exactly two argument lists and exits with 9 for others, so a changed
    // command line shows up as a failed tool. The quoted 'JSON' marker stops the shell from
    // expanding anything in the answers. Only the device list can be given a failing status.
    void fakeTool(const std::string& runtimes, const std::string& devices, int deviceStatus = 0) const {
        testing::writeTool(folder_.path(), "/usr/bin/xcrun",
                           "case \"$*\" in\n"
                           "'simctl runtime list -j') cat <<'JSON'\n" + runtimes + "\nJSON\n;;\n"
                           "'simctl list devices -j') cat <<'JSON'\n" + devices + "\nJSON\nexit " +
                               std::to_string(deviceStatus) + ";;\n"
                           "*) exit 9;;\nesac");
    }

    // Must be declared before root_, whose initialiser reads this folder's path; members are built
    // in declaration order and destroyed in reverse.
    TempFolder folder_;
    ScopedEnv root_;
};

// NEW is both newest and the only one with a readable last use. USED has neither size nor last
// use, and the entry without a version is skipped while the rest are still read.
const std::string runtimeList = R"({
  "K1": {"identifier": "NEW", "version": "17.2", "runtimeIdentifier": "R17", "platformIdentifier":
         "com.apple.platform.iphonesimulator", "sizeBytes": 7000000000, "deletable": true,
         "lastUsedAt": "2027-01-14T00:00:00Z"},
  "K2": {"identifier": "OLD", "version": "16.4", "runtimeIdentifier": "R16", "platformIdentifier":
         "com.apple.platform.iphonesimulator", "sizeBytes": 6000000000, "deletable": true,
         "lastUsedAt": "2027-01-14T00:00:00.5Z"},
  "K3": {"identifier": "USED", "version": "15.0", "runtimeIdentifier": "R15", "platformIdentifier":
         "com.apple.platform.iphonesimulator", "deletable": true},
  "K4": {"identifier": "NOVERSION"}
})";

TEST_F(SimulatorRuntimes, AsksTheToolForRuntimesAndDevices) {
    // A fractional "lastUsedAt" is not read: OLD counts as never used.
    fakeTool(runtimeList, R"({"devices": {"R15": [{"udid": "X"}], "R16": []}})");
    // R15 lists a device, so USED stays; R16 has an empty list, which does not count as use, so
    // OLD alone is offered.
    const auto offered = Cleanup::simulatorRuntimes(now);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], (Cleanup::Runtime{"OLD", "iOS 16.4 · OLD", 6000000000}));

    // The status is 1 although the output is valid JSON. USED now joins OLD, and comes first
    // because 15.0 sorts before 16.4.
    fakeTool(runtimeList, "{}", 1);
    std::vector<std::string> ids;
    for (const auto& runtime : Cleanup::simulatorRuntimes(now)) ids.push_back(runtime.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"USED", "OLD"})) << "a failed device list puts no runtime in use";

    // R15 holds an object where an array of devices is expected, so it does not protect USED.
    fakeTool(runtimeList, R"({"devices": {"R15": {}}})");
    EXPECT_EQ(Cleanup::simulatorRuntimes(now).size(), 2u) << "an unexpected device list puts no runtime in use";
}

TEST_F(SimulatorRuntimes, NothingFromAnAnswerNotUnderstood) {
    // Three ways to be wrong: valid JSON that isn't an object, an object whose entry isn't one,
    // and text that isn't JSON.
    for (const std::string& answer : {std::string("[]"), std::string(R"({"K1": 5})"), std::string("nonsense")}) {
        fakeTool(answer, "{}");
        EXPECT_TRUE(Cleanup::simulatorRuntimes(now).empty()) << answer;
    }
    // Overrides the fixture's root with a folder that doesn't exist, so the tool can't be found
    // there.
    const ScopedEnv noTool("KSTNORVO_TOOL_ROOT", (folder_.path() / "elsewhere").c_str());
    EXPECT_TRUE(Cleanup::simulatorRuntimes(now).empty());
}

TEST(DeviceSupport, KeepsTwoVersionKeysPerPlatform) {
    TempFolder folder;
    // Made canonical because the results are compared as exact strings, and the temporary folder
    // may itself be reached through a link.
    const std::string home = fs::canonical(folder.path()).string() + "/home";
    const ScopedEnv env("HOME", home.c_str());
    const std::string xcode = home + "/Library/Developer/Xcode/";
    const auto make = [&](const std::string& platform, std::initializer_list<const char*> names) {
        for (const char* name : names) fs::create_directories(xcode + platform + " DeviceSupport/" + name);
    };
    // The key is the first two version parts, so 17.2 and 17.2.1 share one, with or without a
    // model in front. The two highest keys, 17.2 and 17.1, stay and the 16.x folders are listed.
    // "Symbols" has no version and is left out.
    make("iOS", {"17.2 (21C62)", "17.2.1 (21C66)", "17.1 (21B80)", "16.7 (20H19)", "16.7.2 (20H115)",
                 "iPhone14,2 17.2 (21C62)", "iPhone14,2 16.0 (20A362)", "Symbols"});
    make("watchOS", {"10.1 (21S71)", "10.0 (21R356)", "9.6 (20U73)"});
    // Two folders but a single key, so nothing is listed for tvOS.
    make("tvOS", {"17.2 (21K365)", "17.2.1 (21K366)"});
    // Three keys, so 6.0 would be listed if the linked visionOS folder were followed; the expected
    // result shows that it isn't.
    fs::create_directories(home + "/elsewhere/8.0 (1)");
    fs::create_directories(home + "/elsewhere/7.0 (1)");
    fs::create_directories(home + "/elsewhere/6.0 (1)");
    fs::create_symlink(home + "/elsewhere", xcode + "visionOS DeviceSupport");

    const std::string ios = xcode + "iOS DeviceSupport/";
    EXPECT_EQ(Cleanup::deviceSupport(),
              (std::vector<std::string>{ios + "16.7 (20H19)", ios + "16.7.2 (20H115)", ios + "iPhone14,2 16.0 (20A362)",
                                        xcode + "watchOS DeviceSupport/9.6 (20U73)"}));

    // A platform folder that is absent must not stop the others from being read.
    fs::remove_all(xcode + "iOS DeviceSupport");
    EXPECT_EQ(Cleanup::deviceSupport(), std::vector<std::string>{xcode + "watchOS DeviceSupport/9.6 (20U73)"});
}

}  // namespace
}  // namespace norvo
