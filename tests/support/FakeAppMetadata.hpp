// AppMetadata answered from maps filled by the test, keyed by bundle path; unknown bundles
// have no date and no groups. Safe to call from several threads.
#pragma once
#include "NorvoCore/Platform/AppMetadata.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace norvo::testing {

class FakeAppMetadata final : public AppMetadata {
public:
    std::optional<Date> lastUsed(const std::string& bundlePath) override {
        const std::lock_guard hold(lock_);
        const auto found = dates_.find(bundlePath);
        if (found == dates_.end()) return std::nullopt;
        return found->second;
    }
    std::vector<std::string> appGroups(const std::string& bundlePath) override {
        const std::lock_guard hold(lock_);
        const auto found = groups_.find(bundlePath);
        if (found == groups_.end()) return {};
        return found->second;
    }

    void setLastUsed(const std::string& bundlePath, Date date) {
        const std::lock_guard hold(lock_);
        dates_[bundlePath] = date;
    }
    void setGroups(const std::string& bundlePath, std::vector<std::string> groups) {
        const std::lock_guard hold(lock_);
        groups_[bundlePath] = std::move(groups);
    }

private:
    std::mutex lock_;
    std::map<std::string, Date> dates_;
    std::map<std::string, std::vector<std::string>> groups_;
};

}  // namespace norvo::testing
