/*
 * Builds directories, attribute files and symlinks that mimic sysfs for block devices. A disk is
 * made first; the folder it returns is what a partition is then made in. Both go through the same
 * helpers, which create missing parent folders.
 */
#include "tests/support/SysBlockTree.hpp"

#include <fstream>

namespace norvo::testing {
namespace fs = std::filesystem;
namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << '\n';
}

}  // namespace

void SysBlockTree::link(const fs::path& link, const fs::path& target) const {
    fs::create_directories(link.parent_path());
    // Links are relative, so they do not depend on where the root lies: block/sdb points to
    // ../devices/<parent>/block/sdb. An existing link makes this throw, so a name or number cannot
    // be used twice in a tree.
    fs::create_symlink(target.lexically_relative(link.parent_path()), link);
}

fs::path SysBlockTree::disk(const std::string& parentFolder, const std::string& name, const std::string& majorMinor,
                            bool removable, const std::optional<std::string>& vendor,
                            const std::optional<std::string>& model) const {
    const auto parent = root_ / "devices" / parentFolder;
    const auto folder = parent / "block" / name;
    fs::create_directories(folder);
    write(folder / "removable", removable ? "1" : "0");
    write(folder / "dev", majorMinor);
    // These belong to the parent device, so a second disk under the same parent overwrites them.
    if (vendor) write(parent / "vendor", *vendor);
    if (model) write(parent / "model", *model);
    link(folder / "device", parent);
    link(root_ / "block" / name, folder);
    link(root_ / "class" / "block" / name, folder);
    link(root_ / "dev" / "block" / majorMinor, folder);
    return folder;
}

fs::path SysBlockTree::partition(const fs::path& disk, const std::string& name, const std::string& majorMinor) const {
    const auto folder = disk / name;
    write(folder / "partition", "1");
    write(folder / "dev", majorMinor);
    link(root_ / "class" / "block" / name, folder);
    link(root_ / "dev" / "block" / majorMinor, folder);
    return folder;
}

}  // namespace norvo::testing
