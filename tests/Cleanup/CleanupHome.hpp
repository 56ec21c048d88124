// A home folder, temporary folder, store, Trash and empty tool root of their own for the
// clean-up list and run, a process table over a fake source, and a measurer that answers
// from a table instead of running du.
#pragma once
#include "NorvoCore/Cleanup/Cleanup.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"

#include "tests/support/FakeProcessSource.hpp"
#include "tests/support/TempFolder.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvo::testing {

// Sizes in KiB by path; a path not in the table measures `fallback`. Safe to call from the
// measuring loop's threads.
struct ListMeasurer {
    std::map<std::string, std::optional<int64_t>> sizes;
    std::optional<int64_t> fallback = 0;
    std::function<void(const std::string&)> onMeasure;  // runs before each answer

    struct Call {
        std::string path;
        double seconds = 0;
        friend bool operator==(const Call&, const Call&) = default;
    };

    std::vector<Call> calls() const {
        const std::lock_guard guard(lock);
        return calls_;
    }

    Cleanup::Measurer measurer() {
        return [this](const std::string& path, double seconds) -> std::optional<int64_t> {
            if (onMeasure) onMeasure(path);
            const std::lock_guard guard(lock);
            calls_.push_back({path, seconds});
            const auto found = sizes.find(path);
            return found == sizes.end() ? fallback : found->second;
        };
    }

    mutable std::mutex lock;

private:
    std::vector<Call> calls_;
};

class CleanupHome {
public:
    CleanupHome()
        : base_(std::filesystem::canonical(root_.path())),
          home((base_ / "home").string()),
          tmp((base_ / "tmp").string()),
          tools((base_ / "tools").string()),
          store(base_ / "store"),
          trashFolder((base_ / "Trash").string()),
          homeEnv_("HOME", home.c_str()),
          tmpEnv_("TMPDIR", tmp.c_str()),
          toolEnv_("KSTNORVO_TOOL_ROOT", tools.c_str()) {
        for (const auto& folder : {home, tmp, tools, store.string()}) std::filesystem::create_directories(folder);
    }

    const std::filesystem::path& base() const { return base_; }
    std::string inHome(const std::string& relative) const { return home + "/" + relative; }

    // A file of `bytes` bytes (creating its folders).
    static void makeFile(const std::filesystem::path& path, std::size_t bytes = 1) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << std::string(bytes, 'x');
    }

    ProcessTable& table() {
        if (!table_) table_ = std::make_unique<ProcessTable>(processes, std::make_shared<ManualClock>(), store);
        return *table_;
    }

    std::unique_ptr<Trash>& trash() {
        if (!trash_) trash_ = Trash::at(trashFolder);
        return trash_;
    }

    // The action log's lines.
    std::vector<NorvoStore::Action> actions() const { return NorvoStore::allActions(1000, store); }

private:
    TempFolder root_;
    std::filesystem::path base_;

public:
    std::string home;
    std::string tmp;
    std::string tools;
    std::filesystem::path store;
    std::string trashFolder;
    std::shared_ptr<FakeProcessSource> processes = std::make_shared<FakeProcessSource>();

private:
    ScopedEnv homeEnv_;
    ScopedEnv tmpEnv_;
    ScopedEnv toolEnv_;
    std::unique_ptr<ProcessTable> table_;
    std::unique_ptr<Trash> trash_;
};

}  // namespace norvo::testing
