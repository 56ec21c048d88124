#include "NorvoCore/Platform/ProcFS.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

TEST(ProcFSStatus, ThreadGroupAndEveryUserId) {
    struct Case {
        const char* text;
        std::optional<int32_t> threadGroup;
        std::optional<uint32_t> effective;
        std::optional<std::array<uint32_t, 4>> ids;
    };
    const Case cases[] = {
        {"Name:\tx\nTgid:\t42\nPid:\t43\nUid:\t1\t2\t3\t4\n", 42, 2, std::array<uint32_t, 4>{1, 2, 3, 4}},
        {"Name:\tx\nUid:\t1000  0 1000\t7\n", std::nullopt, 0, std::array<uint32_t, 4>{1000, 0, 1000, 7}},
        {"Name:\tx\nUid:\t1\t2\n", std::nullopt, 2, std::nullopt},  // not all four: not trusted whole
        {"Name:\tx\nUid:\t1\n", std::nullopt, std::nullopt, std::nullopt},
        {"Name:\tx\nTgid:\tmany\nUid:\t1\t2\t3\tx\n", std::nullopt, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto status = ProcFS::parseStatus(c.text);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->threadGroup, c.threadGroup);
        EXPECT_EQ(status->effectiveUid, c.effective);
        EXPECT_EQ(status->userIds, c.ids);
    }
}

// A thread of this process that stays until released, and its id.
class Thread {
public:
    explicit Thread(std::function<void()> first = [] {}) {
        thread_ = std::thread([this, first = std::move(first)] {
            first();
            std::unique_lock guard(lock_);
            id_ = static_cast<int32_t>(::gettid());
            changed_.notify_all();
            changed_.wait(guard, [this] { return released_; });
        });
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return id_ != 0; });
    }
    ~Thread() {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    int32_t id() const { return id_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int32_t id_ = 0;
    bool released_ = false;
    std::thread thread_;
};

std::array<uint32_t, 4> ownIds() {
    uid_t real = 0, effective = 0, saved = 0;
    ::getresuid(&real, &effective, &saved);
    return {real, effective, saved, effective};  // the file-system id follows the effective one
}

TEST(ProcFSIdentity, ReadsTheWholeProcessThroughItsFolder) {
    const Thread other;
    const auto pid = static_cast<int32_t>(::getpid());
    const auto identity = ProcFS::readIdentity(pid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->threadGroup, pid);
    EXPECT_EQ(identity->startMicroseconds, ProcFS::startMicroseconds(*ProcFS::readStat(pid)));
    EXPECT_GE(identity->threadUsers.size(), 2u);  // this one and `other`, at least
    for (const auto& ids : identity->threadUsers) EXPECT_EQ(ids, ownIds());

    // A thread's id names its thread, whose group is this process.
    const auto ofThread = ProcFS::readIdentity(other.id());
    ASSERT_TRUE(ofThread);
    EXPECT_EQ(ofThread->threadGroup, pid);

    for (const int32_t gone : {0, -1, 2147483647}) EXPECT_EQ(ProcFS::readIdentity(gone), std::nullopt) << gone;
}

// The raw call changes the ids of the calling thread alone, as a process that means to
// look like another user in one thread does; the C library's call would change them all.
TEST(ProcFSIdentity, SeesAThreadThatTookOtherIdsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give one thread another user's ids";
    std::atomic<long> changed{-1};
    const Thread other([&] { changed = ::syscall(SYS_setresuid, 65534, 65534, 65534); });
    ASSERT_EQ(changed.load(), 0);
    const auto identity = ProcFS::readIdentity(static_cast<int32_t>(::getpid()));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->threadUsers.front(), ownIds());
    EXPECT_EQ(std::count(identity->threadUsers.begin(), identity->threadUsers.end(),
                         std::array<uint32_t, 4>{65534, 65534, 65534, 65534}),
              1);
}

// Each thread of the relay starts the next and then ends: at every moment the process has
// one of them, so no reading of it at one moment lacks root's ids.
void relay() { std::thread(relay).detach(); }

// A root process whose leading thread alone took another user's ids, while its root
// threads keep starting and ending: a thread born after a listing of the threads must
// not go unread, or the process reads as wholly the other user's.
TEST(ProcFSIdentity, AThreadBornWhileTheOthersAreReadIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give one thread another user's ids";
    constexpr uint32_t other = 4291;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        std::thread([] {
            ::usleep(1000);
            relay();
        }).detach();
        if (::syscall(SYS_setresuid, other, other, other) != 0) _exit(1);
        if (::write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const std::array<uint32_t, 4> otherIds{other, other, other, other};
    int whole = 0, wrong = 0;
    for (int read = 0; read < 5000; ++read) {
        const auto identity = ProcFS::readIdentity(static_cast<int32_t>(child));
        if (!identity) continue;  // its threads never held still: refused, which is safe
        ++whole;
        if (std::all_of(identity->threadUsers.begin(), identity->threadUsers.end(),
                        [&](const auto& ids) { return ids == otherIds; }))
            ++wrong;
    }
    // A relay that broke off would leave the leading thread alone, truly the other user's.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the process ended while it was read";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(wrong, 0) << "of " << whole << " whole readings";
    EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace norvo
