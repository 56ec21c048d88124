#include "tests/support/TempFolder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace norvo::testing {

void giveTo(const std::filesystem::path& path, uid_t owner, bool tree) {
    // To another user with its like-numbered group, as to nobody; given to this user, the
    // group stays, which need not be numbered like the user, nor this user's to give.
    const gid_t group = owner == ::geteuid() ? static_cast<gid_t>(-1) : static_cast<gid_t>(owner);
    const auto give = [owner, group](const std::filesystem::path& entry) {
        if (::lchown(entry.c_str(), owner, group) != 0)
            throw std::system_error(errno, std::generic_category(), "lchown " + entry.string());
    };
    give(path);
    if (tree)
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

bool othersMayEnter(const std::filesystem::path& path) {
    std::filesystem::path walked;
    for (const auto& part : path) {
        walked /= part;
        struct stat status {};
        if (::stat(walked.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || (status.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

std::optional<std::filesystem::path> testFolderBase(std::string* why) {
    // A copy of a test program that root started as another user keeps root's TMPDIR, which
    // it may not be able to reach.
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (!error) temporary = std::filesystem::absolute(temporary, error);
    if (!error && ::access(temporary.c_str(), W_OK | X_OK) == 0 && (::geteuid() != 0 || othersMayEnter(temporary)))
        return temporary;
    for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm"})
        if (::access(shared, W_OK | X_OK) == 0 && othersMayEnter(shared)) return shared;
    if (why)
        *why = "no folder for test folders that " + std::string(::geteuid() == 0 ? "other users may enter" : "this user may write") +
               ": neither the temporary folder (" + (error ? error.message() : temporary.string()) +
               ") nor /tmp, /var/tmp or /dev/shm";
    return std::nullopt;
}

TempFolder::TempFolder() {
    // Where no folder lets others in, the temporary folder still serves every test that stays
    // this user; those that drop to another cannot reach theirs, and are told why once.
    std::string why;
    auto base = testFolderBase(&why);
    if (!base) {
        static const bool told = (std::fprintf(stderr, "test folders: %s\n", why.c_str()), true);
        (void)told;
        base = std::filesystem::temp_directory_path();
    }
    std::string pattern = (*base / "norvo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::filesystem::path TempFolder::write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

int inChildProcess(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body() ? 0 : 1);
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int inChildProcesses(int count, const std::function<bool(int)>& body, const std::function<void()>& meanwhile) {
    int failed = 0;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(body(i) ? 0 : 1);
        if (child < 0) ++failed;
        else children.push_back(child);
    }
    while (!children.empty()) {
        if (meanwhile) meanwhile();
        std::erase_if(children, [&](pid_t child) {
            int status = 0;
            if (::waitpid(child, &status, meanwhile ? WNOHANG : 0) != child) return false;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            return true;
        });
    }
    return failed;
}

}  // namespace norvo::testing
