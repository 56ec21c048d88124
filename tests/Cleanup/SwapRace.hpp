// Folders swapped for links while an act runs: once, at a chosen moment (between a check and
// the act it guards), or over and over on a thread of its own while the act is repeated.
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace norvo::testing {

// Puts a link to `target` where the folder `folder` is, the folder moved aside to
// `folder` + ".real" (its contents kept there); `restore` undoes it. False when it cannot.
inline bool swapForLink(const std::filesystem::path& folder, const std::filesystem::path& target) {
    const std::string aside = folder.string() + ".real";
    return ::rename(folder.c_str(), aside.c_str()) == 0 && ::symlink(target.c_str(), folder.c_str()) == 0;
}

inline bool restoreSwapped(const std::filesystem::path& folder) {
    const std::string aside = folder.string() + ".real";
    return ::unlink(folder.c_str()) == 0 && ::rename(aside.c_str(), folder.c_str()) == 0;
}

// Exchanges the folder at `folder` with a link to `target` (made beside it) as fast as it can,
// each exchange atomic, so that the name always stands for one or the other; stops and puts
// the folder back at its name when it ends. `real` stays an open descriptor of the folder
// itself, wherever it stands, for making and finding entries in it meanwhile.
class SwapRace {
public:
    SwapRace(const std::filesystem::path& folder, const std::filesystem::path& target)
        : folder_(folder.string()), link_(folder.string() + ".link") {
        real = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (::symlink(target.c_str(), link_.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "symlink " + link_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
                std::this_thread::yield();
            }
        });
    }
    ~SwapRace() {
        stop_.store(true);
        thread_.join();
        struct stat status {};
        if (::lstat(folder_.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            (void)::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
        (void)::unlink(link_.c_str());
        if (real >= 0) ::close(real);
    }
    SwapRace(const SwapRace&) = delete;
    SwapRace& operator=(const SwapRace&) = delete;

    // Waits until the name has been exchanged again since this call, so that an act tried once
    // more meets a fresh state: on a busy machine the racing thread may not run for a while,
    // and an act that is refused at once would otherwise meet the same state again and again.
    // False when no exchange came within `seconds`.
    bool waitForSwap(double seconds = 60) const {
        const long seen = swaps.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (swaps.load() == seen) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }

    int real = -1;
    std::atomic<long> swaps{0};

private:
    std::string folder_;
    std::string link_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The path of `relative` below the folder open at `folder`, reached through the descriptor.
inline std::string descriptorEntry(int folder, const std::string& relative) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + relative;
}

// A file of `content` named `name` in the open folder `folder`, made afresh.
inline bool writeAt(int folder, const std::string& name, const std::string& content) {
    const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return false;
    const bool written = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(file) == 0 && written;
}

}  // namespace norvo::testing
