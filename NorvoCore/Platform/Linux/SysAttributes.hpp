// Small readers of sysfs attribute files and folders, shared by the Linux device seams.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo::SysAttributes {

// The attribute's text without the one line end that sysfs appends; nothing when the
// file cannot be read.
std::optional<std::string> text(const std::filesystem::path& file);

// The attribute as a whole decimal number (surrounding blanks allowed), or nothing.
std::optional<int64_t> integer(const std::filesystem::path& file);

// The names of the entries of a folder, digits compared as numbers ("sg2" before
// "sg10"); nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> entries(const std::filesystem::path& folder);

// Orders names with runs of digits compared as numbers.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace norvo::SysAttributes
