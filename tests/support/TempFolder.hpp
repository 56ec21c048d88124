// A fresh temporary folder for one test (mode 0700), removed with everything in it afterwards.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace norvo::testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Whether a user who is neither the owner nor of the group of any folder on the way may pass
// through every folder of `path` (absolute) to it.
bool othersMayEnter(const std::filesystem::path& path);

// Where test folders are made: the temporary folder ($TMPDIR) when this process may write it
// and, for root, other users may enter it. Root's tests drop to other users, who must reach
// their folders, and a login's temporary folder may be its own alone (pam_tmpdir makes it
// 0700); a copy of a test program started as another user keeps root's. Otherwise the first
// of "/tmp", "/var/tmp" and "/dev/shm" that others may enter, each test folder in it still
// 0700 until its test opens it. Absent, with `why`, when there is none.
std::optional<std::filesystem::path> testFolderBase(std::string* why = nullptr);

// Gives `path` (not following a link there) to `owner`, and with `tree`, everything below
// it too; throws when that is refused, so that a test never goes on as someone it is not.
void giveTo(const std::filesystem::path& path, uid_t owner, bool tree = false);

// Sets an environment variable for one scope and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Runs `body` in a forked child and returns its exit status (0 when the body returned
// true). For rules that hold once per process.
int inChildProcess(const std::function<bool()>& body);

// Runs `body(i)` for i = 0 … count - 1, each in a forked child of its own, at once, and calls
// `meanwhile` over and over until every child has ended. Answers how many children failed
// (or could not be started). For rules that must hold between processes.
int inChildProcesses(int count, const std::function<bool(int)>& body, const std::function<void()>& meanwhile = {});

}  // namespace norvo::testing
