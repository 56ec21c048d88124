// A folder that no removal may change, compared whole afterwards: every entry below it with
// its type, owner, mode and content (a link's target), so that a removal that reached it in
// any way is seen, not only one that took a file.
#pragma once
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace norvo::testing {

class OutsideFolder {
public:
    // Fills `path` with a small tree (a file, a folder with a file, a link) owned by `owner`.
    explicit OutsideFolder(std::filesystem::path path, uid_t owner = ::geteuid()) : path_(std::move(path)) {
        std::filesystem::create_directories(path_ / "deep");
        std::ofstream(path_ / "precious.txt") << "precious";
        std::ofstream(path_ / "deep" / "inner.txt") << "inner";
        std::filesystem::create_symlink("precious.txt", path_ / "link");
        if (::geteuid() == 0 && owner != 0) giveTo(path_, owner, true);
        image_ = image();
    }

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

    ::testing::AssertionResult unchanged() const {
        if (const auto now = image(); now != image_)
            return ::testing::AssertionFailure() << path_ << " changed: it held " << describe(image_) << ", now "
                                                 << describe(now);
        return ::testing::AssertionSuccess();
    }

private:
    // Relative path → type, owner, mode and content of every entry, the folder itself as ".".
    std::map<std::string, std::string> image() const {
        std::map<std::string, std::string> entries;
        const auto add = [&](const std::filesystem::path& entry) {
            struct stat status {};
            if (::lstat(entry.c_str(), &status) != 0) return;
            std::ostringstream line;
            line << std::oct << status.st_mode << std::dec << " " << status.st_uid << ":" << status.st_gid;
            if (S_ISREG(status.st_mode)) line << " " << std::ifstream(entry).rdbuf();
            if (S_ISLNK(status.st_mode)) line << " -> " << std::filesystem::read_symlink(entry).string();
            entries[entry == path_ ? "." : entry.lexically_relative(path_).string()] = line.str();
        };
        std::error_code error;
        add(path_);
        for (std::filesystem::recursive_directory_iterator walk(path_, error), end; !error && walk != end;
             walk.increment(error))
            add(walk->path());
        return entries;
    }

    static std::string describe(const std::map<std::string, std::string>& entries) {
        std::string text = "{";
        for (const auto& [name, line] : entries) text += " " + name + " [" + line + "]";
        return text + " }";
    }

    std::filesystem::path path_;
    std::map<std::string, std::string> image_;
};

}  // namespace norvo::testing
