// A home with one folder worth moving ("Work/Movies"), a destination root and an outside
// volume beside it, an lsof that finds nobody and the system's copier, for the relocation
// tests.
#pragma once
#include "NorvoCore/Cleanup/RelocationMove.hpp"

#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo::testing {

struct MoveWorld {
    TempFolder temp;
    std::string home = (temp / "home").string();
    std::string source = home + "/Work/Movies";
    std::string root = (temp / "disk").string();
    std::string volume = (temp / "volume").string();
    std::filesystem::path store = temp / "store";
    std::filesystem::path tools = temp / "tools";
    ScopedEnv noOverride{"KESTU_RELOCATIONS_FILE", nullptr};
    ScopedEnv toolRoot{"KSTNORVO_TOOL_ROOT", tools.c_str()};
    ScopedEnv homeVariable{"HOME", home.c_str()};
    testing::FakeSystemHost host;
    ManualClock clock{Date::since1970(1'700'000'000.75)};
    std::optional<int64_t> kibibytes = 3 * 1024 * 1024;  // 3 GiB
    Relocation::Measurer measure = [this](const std::string&, double) { return kibibytes; };

    MoveWorld() {
        temp.write("home/Work/Movies/a.txt", "alpha");
        temp.write("home/Work/Movies/deep/b.bin", std::string(5000, 'b'));
        std::filesystem::create_symlink("a.txt", std::filesystem::path(source) / "to-a");
        std::filesystem::permissions(std::filesystem::path(source) / "deep/b.bin", std::filesystem::perms(0600));
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(volume);
        std::filesystem::create_directories(tools);
        nobodyUses();
        setMacFree(int64_t(1) << 40);
    }
    // This computer's folder on the volume, as moves name it.
    std::string perComputer() const {
        return volume + "/" + std::string(Relocation::folderPrefixes[0]) + Relocation::plainComputerName();
    }
    // Everything of the world made `owner`'s, for running it as that user.
    void giveTo(uid_t owner) const {
        std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(store);
        testing::giveTo(temp.path(), owner, true);
    }
    void nobodyUses() const { testing::writeTool(tools, "/usr/bin/lsof", "exit 0"); }
    void setMacFree(int64_t bytes) {
        SystemHost::VolumeValues values;
        values.name = "Startup";
        values.totalCapacity = int64_t(1) << 41;
        values.availableCapacity = bytes;
        values.isLocal = true;
        values.isReadOnly = false;
        values.isRootFileSystem = true;
        host.volumes = std::vector<SystemHost::VolumeEntry>{{"/", values}};
    }
    Relocation::Disk disk(int64_t free = int64_t(1) << 40) const {
        return {.path = volume, .name = "Backup", .totalBytes = free, .freeBytes = free, .format = "ext4", .encrypted = false, .problem = std::nullopt};
    }
    std::expected<Relocation::Record, Relocation::Failure> move(const std::string& path,
                                                                 const std::optional<Relocation::Disk>& to,
                                                                 const std::optional<std::string>& destinationRoot) {
        return Relocation::move("movies", "Movies", path, to, destinationRoot, false, "owner", home, measure, host,
                                clock, store);
    }
    std::expected<void, Relocation::Failure> restore(const Relocation::Record& record) {
        return Relocation::restore(record, "owner", measure, host, clock, store);
    }
    std::vector<NorvoStore::Action> actions() const { return NorvoStore::allActions(100, store); }
    std::vector<Relocation::Record> records() const { return Relocation::records(store); }
};

}  // namespace norvo::testing
