// Modification times set by hand, for the finders that judge entries by their age.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace norvo::testing {

inline constexpr double day = Date::secondsPerDay;

// Sets the modification time of the entry itself, in whole seconds; a link is not followed.
inline void setModified(const std::filesystem::path& path, Date when) {
    const auto whole = static_cast<time_t>(std::floor(when.secondsSince1970));
    const timespec times[2] = {{whole, 0}, {whole, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The same for the entry and everything below it (links not followed).
inline void setModifiedTree(const std::filesystem::path& path, Date when) {
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        for (const auto& entry : std::filesystem::directory_iterator(path)) setModifiedTree(entry.path(), when);
    setModified(path, when);
}

}  // namespace norvo::testing
