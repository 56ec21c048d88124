// A small sysfs tree of block devices in a temporary folder: each disk in the folder of
// the device it hangs from, linked from block/, class/block/ and dev/block/ as the
// kernel links it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace norvo::testing {

class SysBlockTree {
public:
    explicit SysBlockTree(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    // A whole disk `name` ("sdb", "8:16") in the folder below devices/ of the device it
    // hangs from, whose vendor and model texts it takes; returns the disk's folder.
    std::filesystem::path disk(const std::string& parent, const std::string& name, const std::string& majorMinor,
                               bool removable = false, const std::optional<std::string>& vendor = std::nullopt,
                               const std::optional<std::string>& model = std::nullopt) const;
    // A partition `name` of the disk in folder `disk`; returns its folder.
    std::filesystem::path partition(const std::filesystem::path& disk, const std::string& name,
                                    const std::string& majorMinor) const;

private:
    void link(const std::filesystem::path& link, const std::filesystem::path& target) const;

    std::filesystem::path root_;
};

}  // namespace norvo::testing
