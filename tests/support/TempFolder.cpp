#include "tests/support/TempFolder.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace norvo::testing {

void giveTo(const std::filesystem::path& path, uid_t owner, bool tree) {
    const auto give = [owner](const std::filesystem::path& entry) {
        if (::lchown(entry.c_str(), owner, owner) != 0)
            throw std::system_error(errno, std::generic_category(), "lchown " + entry.string());
    };
    give(path);
    if (tree)
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-test-XXXXXX").string();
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
