#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

const Date stamp = *Date::fromISO8601("2026-03-01T14:05:09Z");

TEST(StoreFiles, LineageIsWrittenButAnEmptyMapNeverCreatesTheFile) {
    TempFolder temp;
    const auto store = temp / "store";
    NorvoStore::saveLineage({}, store);
    EXPECT_FALSE(fs::exists(store));

    NorvoStore::saveLineage({{"812:1772373909", 640}, {"77:1772373000", -1}}, store);
    EXPECT_EQ(*readFile(store / "lineage.json"), R"({"77:1772373000":-1,"812:1772373909":640})");
    NorvoStore::saveLineage({}, store);
    EXPECT_EQ(*readFile(store / "lineage.json"), "{}");
}

TEST(StoreFiles, CleanupUserFoldersFlagIsThePresenceOfItsFile) {
    TempFolder temp;
    ManualClock clock(stamp);
    EXPECT_FALSE(NorvoStore::cleanupUserFolders(temp.path()));
    NorvoStore::setCleanupUserFolders(true, clock, temp.path());
    EXPECT_TRUE(NorvoStore::cleanupUserFolders(temp.path()));
    EXPECT_EQ(*readFile(temp / "cleanup-user-folders"), "\"2026-03-01T14:05:09Z\"");
    clock.advance(60);
    NorvoStore::setCleanupUserFolders(true, clock, temp.path());
    EXPECT_EQ(*readFile(temp / "cleanup-user-folders"), "\"2026-03-01T14:06:09Z\"");

    temp.write("cleanup-user-folders", "damaged");
    EXPECT_TRUE(NorvoStore::cleanupUserFolders(temp.path()));
    NorvoStore::setCleanupUserFolders(false, clock, temp.path());
    NorvoStore::setCleanupUserFolders(false, clock, temp.path());
    EXPECT_FALSE(NorvoStore::cleanupUserFolders(temp.path()));
}

TEST(StoreFiles, HungMarkCoding) {
    const NorvoStore::HungMark mark{.name = "mds_stores", .since = stamp};
    EXPECT_EQ(*NorvoStore::encoder().encode(mark), R"({"name":"mds_stores","since":"2026-03-01T14:05:09Z"})");
    EXPECT_FALSE(NorvoStore::decoder().decode<NorvoStore::HungMark>(R"({"name":"x"})"));
}

NorvoStore::ProcessList fakeProcesses(std::vector<ProcessReading> readings) {
    auto shared = std::make_shared<std::vector<ProcessReading>>(std::move(readings));
    return {.allPids =
                [shared] {
                    std::vector<int32_t> pids;
                    for (const auto& reading : *shared) pids.push_back(reading.pid);
                    pids.push_back(99999);  // gone before its record is read
                    return pids;
                },
            .basic = [shared](int32_t pid) -> std::optional<ProcessReading> {
                for (const auto& reading : *shared)
                    if (reading.pid == pid) return reading;
                return std::nullopt;
            }};
}

ProcessReading process(int32_t pid, std::string name, uint32_t uid) {
    ProcessReading reading;
    reading.pid = pid;
    reading.name = std::move(name);
    reading.uid = uid;
    return reading;
}

void writeStatus(const TempFolder& temp, const std::string& timestamp) {
    temp.write("status.json", R"({"metrics":{"timestamp":")" + timestamp + R"("}})");
}

TEST(StoreFiles, MonitorAliveTrustsAFreshStatusFileFirst) {
    TempFolder temp;
    const auto none = fakeProcesses({});
    ManualClock clock(stamp);
    EXPECT_FALSE(NorvoStore::monitorAlive(clock, temp.path(), none));
    struct Case {
        double age;
        bool alive;
    };
    for (const auto& c : {Case{0, true}, Case{20, true}, Case{21, false}, Case{-3600, true}}) {
        writeStatus(temp, Date::since1970(stamp.secondsSince1970 - c.age).iso8601());
        EXPECT_EQ(NorvoStore::monitorAlive(clock, temp.path(), none), c.alive) << c.age;
    }
    temp.write("status.json", R"({"metrics":{}})");
    EXPECT_FALSE(NorvoStore::monitorAlive(clock, temp.path(), none));
}

TEST(StoreFiles, MonitorAliveFallsBackToTheCurrentUsersProcesses) {
    TempFolder temp;
    writeStatus(temp, stamp.adding(-21).iso8601());
    ManualClock clock(stamp);
    const uint32_t me = ::getuid();
    struct Case {
        std::vector<ProcessReading> processes;
        bool alive;
    };
    const Case cases[] = {
        {{process(10, "Kestu Norvo", me)}, true},
        {{process(10, "launchd", me), process(11, "Kestu Velsar", me)}, true},
        {{process(10, "Kestu Norvo", me + 1), process(11, "Kestu Velsar", me + 1)}, false},
        {{process(10, "kestu norvo", me), process(11, "Kestu Norvo Helper", me), process(12, "Kestu", me)}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NorvoStore::monitorAlive(clock, temp.path(), fakeProcesses(c.processes)), c.alive);
}

TEST(StoreFiles, MonitorAliveFindsARunningMonitorInTheKernelsProcessList) {
    TempFolder temp;
    const auto self = NorvoStore::ProcessList::system().basic(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, ::geteuid());

    // A child whose executable is named like the monitor carries that name.
    const auto monitor = temp / "Kestu Norvo";
    fs::copy_file("/bin/sleep", monitor);
    fs::permissions(monitor, fs::perms::owner_all);
    std::string path = monitor.string();
    std::string seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);
    bool alive = false;
    for (int attempt = 0; attempt < 200 && !alive; ++attempt) {  // until the exec has happened
        alive = NorvoStore::monitorAlive(SystemClock::shared(), temp.path(), NorvoStore::ProcessList::system());
        if (!alive) ::usleep(10'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(alive);
}

}  // namespace
}  // namespace norvo
