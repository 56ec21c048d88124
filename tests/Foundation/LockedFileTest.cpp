#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using Counts = std::map<std::string, int64_t>;

std::vector<std::string> namesIn(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

LockedFile countsFile(const TempFolder& folder) {
    return {.file = folder / "counts.json", .lockFile = folder / "counts.lock"};
}

const Coder& coder() {
    static const Coder coder{.dates = DateForm::secondsSince1970, .text = {}};
    return coder;
}

auto add(const std::string& key) {
    return [key](Counts& counts) { return ++counts[key]; };
}

TEST(SetAside, NamesCarryTheSecondAndNeverReplace) {
    TempFolder folder;
    const auto file = folder / "queue.json";
    const Date now = Date::since1970(1717243200.9);
    folder.write("queue.json", "first");
    ASSERT_TRUE(setAside(file, now));
    folder.write("queue.json", "second");
    ASSERT_TRUE(setAside(file, now));
    folder.write("queue.json.damaged-1717243200-3", "already there");
    folder.write("queue.json", "third");
    ASSERT_TRUE(setAside(file, now));

    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"queue.json.damaged-1717243200", "queue.json.damaged-1717243200-2",
                                                         "queue.json.damaged-1717243200-3",
                                                         "queue.json.damaged-1717243200-4"}));
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1717243200"), "first");
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1717243200-2"), "second");
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1717243200-3"), "already there");
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1717243200-4"), "third");

    // Nothing there: it is already gone from its place.
    EXPECT_TRUE(setAside(file, now));
}

// A reason of any length, beside names of any length: set aside under a name that holds the
// whole reason and fits, or refused (ENAMETOOLONG) with the file left in its place; never a
// byte read outside the name (run under the sanitizers too). A reason of up to 221 bytes
// always fits, beside the hash that stands for a long name; one whose suffix alone is longer
// than a file name never does.
TEST(SetAside, AReasonOfAnyLengthGivesASoundNameOrARefusal) {
    const Date now = Date::since1970(1717243200);
    const std::string seconds = "-1717243200";
    for (const std::size_t nameLength : {1u, 15u, 16u, 100u, 200u, 255u}) {
        for (const std::size_t reasonLength : {1u, 200u, 220u, 221u, 222u, 223u, 230u, 237u, 238u, 242u, 243u, 244u,
                                               255u, 256u, 300u, 4096u}) {
            SCOPED_TRACE("name of " + std::to_string(nameLength) + " bytes, reason of " +
                         std::to_string(reasonLength));
            TempFolder folder;
            const std::string name(nameLength, 'n');
            const std::string reason(reasonLength, 'r');
            folder.write(name, "content");
            const int opened = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(opened, 0);
            errno = 0;
            const bool done = setAsideIn(opened, name, now, reason);
            const int code = errno;
            ::close(opened);
            const auto names = namesIn(folder);
            ASSERT_EQ(names.size(), 1u);
            if (reasonLength <= 221) {
                EXPECT_TRUE(done);
            }
            if (reasonLength + 1 + seconds.size() > NAME_MAX) {
                EXPECT_FALSE(done);
            }
            if (!done) {
                EXPECT_EQ(code, ENAMETOOLONG);
                EXPECT_EQ(names[0], name);
                EXPECT_EQ(readFile(folder / name), "content");
                continue;
            }
            const std::string& aside = names[0];
            const std::string tail = "." + reason + seconds;
            EXPECT_LE(aside.size(), std::size_t(NAME_MAX));
            ASSERT_TRUE(aside.ends_with(tail)) << aside;
            const std::string stem = aside.substr(0, aside.size() - tail.size());
            if (stem != name) {
                // The name's start, "~" and the sixteen hexadecimal digits of its hash.
                ASSERT_GE(stem.size(), 17u) << aside;
                EXPECT_EQ(stem[stem.size() - 17], '~') << aside;
                EXPECT_TRUE(name.starts_with(stem.substr(0, stem.size() - 17))) << aside;
                EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", stem.size() - 16), std::string::npos) << aside;
            }
            EXPECT_EQ(readFile(folder / aside), "content");
        }
    }
}

TEST(LockedFile, ChangesAreStoredAndAnswered) {
    TempFolder folder;
    const auto where = countsFile(folder);
    EXPECT_EQ(updateLocked<Counts>(where, coder(), coder(), add("a")), 1);
    EXPECT_EQ(updateLocked<Counts>(where, coder(), coder(), add("a")), 2);
    EXPECT_TRUE(updateLocked<Counts>(where, coder(), coder(), [](Counts& counts) { counts.erase("a"); }));
    EXPECT_EQ(readFile(where.file), "{}");
    EXPECT_TRUE(std::filesystem::is_regular_file(where.lockFile));

    // The data file gets the mode asked for; the lock file 0644.
    struct stat info {};
    ASSERT_EQ(::stat(where.lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    auto secret = where;
    secret.file = folder / "secret.json";
    secret.mode = 0600;
    EXPECT_TRUE(updateLocked<Counts>(secret, coder(), coder(), [](Counts&) {}));
    ASSERT_EQ(::stat(secret.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LockedFile, AnUndecodableFileIsSetAsideOnceWithItsContent) {
    TempFolder folder;
    const auto where = countsFile(folder);
    const ManualClock clock(Date::since1970(1700000123));
    folder.write("counts.json", R"({"a": "not a number"})");
    EXPECT_EQ(updateLocked<Counts>(where, coder(), coder(), add("b"), clock), 1);
    EXPECT_EQ(updateLocked<Counts>(where, coder(), coder(), add("b"), clock), 2);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"counts.json", "counts.json.damaged-1700000123", "counts.lock"}));
    EXPECT_EQ(readFile(folder / "counts.json.damaged-1700000123"), R"({"a": "not a number"})");
    EXPECT_EQ(readFile(where.file), R"({"b":2})");
}

TEST(LockedFile, NothingIsStoredWhenEncodingOrWritingFails) {
    TempFolder folder;
    const auto where = countsFile(folder);
    folder.write("counts.json", R"({"a":1})");
    const auto refuse = [](const Counts&) { return std::optional<std::string>{}; };
    const auto decode = [](std::string_view bytes) { return coder().decode<Counts>(bytes); };
    EXPECT_FALSE(updateLocked<Counts>(where, decode, refuse, add("a")));
    EXPECT_FALSE(updateLocked<Counts>(where, decode, refuse, [](Counts&) {}));
    EXPECT_EQ(readFile(where.file), R"({"a":1})");

    // A folder standing where the file goes cannot be replaced, and is not "damaged" either.
    auto blocked = where;
    blocked.file = folder / "taken";
    std::filesystem::create_directories(blocked.file / "inside");
    EXPECT_FALSE(updateLocked<Counts>(blocked, coder(), coder(), add("a")));
    EXPECT_TRUE(std::filesystem::is_directory(blocked.file / "inside"));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"counts.json", "counts.lock", "taken"}));
}

TEST(LockedFile, WithoutItsLockFileAChangeRunsOnlyWhenAllowed) {
    TempFolder folder;
    auto where = countsFile(folder);
    std::filesystem::create_directories(where.lockFile);  // cannot be opened for writing
    bool ran = false;
    EXPECT_FALSE(updateLocked<Counts>(where, coder(), coder(), [&](Counts&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(where.file));

    where.goOnWithoutLock = true;
    EXPECT_EQ(updateLocked<Counts>(where, coder(), coder(), add("a")), 1);
    EXPECT_EQ(readFile(where.file), R"({"a":1})");
}

TEST(LockedFile, ALockHeldElsewhereIsWaitedForOrRefused) {
    TempFolder folder;
    const auto lockFile = folder / "x.lock";
    FileLock first(lockFile);
    ASSERT_TRUE(first.held());
    // flock locks belong to the open file, so a second open in this process is refused too.
    FileLock second(lockFile, FileLock::Wait::never);
    EXPECT_TRUE(second.opened());
    EXPECT_FALSE(second.held());
}

// A lock file is opened only as itself, a regular file of its folder: whatever else has its
// name (a link, however it points, a folder, a FIFO) is refused with why, nothing is made or
// opened through it, and a change under such a lock, or over such a data file, does not run.
TEST(LockedFile, OnlyARegularFileIsALockOrALockedFile) {
    const struct Case {
        const char* name;
        std::function<void(const TempFolder&, const std::filesystem::path&)> plant;
        int failure;
    } cases[] = {
        {"dangling link", [](const TempFolder& f, const std::filesystem::path& at) { std::filesystem::create_symlink(f / "outside/made", at); }, ELOOP},
        {"link to a file", [](const TempFolder& f, const std::filesystem::path& at) { std::filesystem::create_symlink(f / "outside/file", at); }, ELOOP},
        {"link to a folder", [](const TempFolder& f, const std::filesystem::path& at) { std::filesystem::create_symlink(f / "outside", at); }, ELOOP},
        {"folder", [](const TempFolder&, const std::filesystem::path& at) { std::filesystem::create_directory(at); }, EISDIR},
        {"FIFO", [](const TempFolder&, const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL},
    };
    for (const Case& c : cases) {
        for (const bool atLock : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (atLock ? " as the lock" : " as the file"));
            TempFolder folder;
            folder.write("outside/file", "outside");
            const auto where = countsFile(folder);
            c.plant(folder, atLock ? where.lockFile : where.file);
            const auto planted = std::filesystem::symlink_status(atLock ? where.lockFile : where.file).type();
            if (atLock) {
                const FileLock lock(where.lockFile, FileLock::Wait::never);
                EXPECT_FALSE(lock.opened());
                EXPECT_EQ(lock.failure(), c.failure);
            }
            bool ran = false;
            errno = 0;
            EXPECT_FALSE(updateLocked<Counts>(where, coder(), coder(), [&](Counts& counts) {
                ran = true;
                ++counts["a"];
            }));
            EXPECT_EQ(errno, c.failure);
            EXPECT_FALSE(ran);
            EXPECT_EQ(std::filesystem::symlink_status(atLock ? where.lockFile : where.file).type(), planted);
            if (atLock) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(where.file)));
            }
            EXPECT_EQ(readFile(folder / "outside/file"), "outside");
            EXPECT_FALSE(std::filesystem::exists(folder / "outside/made"));
        }
    }
    // Nothing there: the lock file is made new, with the mode asked for.
    TempFolder folder;
    const FileLock lock(folder / "new.lock", FileLock::Wait::never, 0600);
    EXPECT_TRUE(lock.held());
    struct stat info {};
    ASSERT_EQ(::lstat((folder / "new.lock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Several processes add to their own key and to a shared one at once: every change must
// be there at the end.
TEST(LockedFile, ConcurrentProcessesLoseNoChange) {
    TempFolder folder;
    const auto where = countsFile(folder);
    constexpr int processes = 4;
    constexpr int rounds = 100;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            for (int round = 0; round < rounds; ++round) {
                ok = ok && updateLocked<Counts>(where, coder(), coder(), add("p" + std::to_string(i)));
                ok = ok && updateLocked<Counts>(where, coder(), coder(), add("shared"));
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto counts = coder().decode<Counts>(readFile(where.file).value_or(""));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->at("shared"), processes * rounds);
    for (int i = 0; i < processes; ++i) EXPECT_EQ(counts->at("p" + std::to_string(i)), rounds);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"counts.json", "counts.lock"}));
}

}  // namespace
}  // namespace norvo
