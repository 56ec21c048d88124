/*
 * Finds the agent this process works for by classifying a process table reading, starting from its
 * own pid, and keeps the answer in a static. A fixed override, guarded by its own lock, is looked
 * at before that answer on each call.
 */
#include "NorvoCore/Measure/Session.hpp"

#include "NorvoCore/Measure/Classifier.hpp"
#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <mutex>
#include <unistd.h>

namespace norvo {

namespace {

struct Override {
    std::mutex lock;
    // Apart from `agent`, because "no agent" is itself a value that can be fixed.
    bool set = false;
    std::optional<int32_t> agent;
};

Override& overridden() {
    static Override value;
    return value;
}

}  // namespace

std::optional<int32_t> Session::findAgent(int32_t pid, const std::filesystem::path& store) {
    const auto config = NorvoConfig::load(store);
    auto readings = ProcessTable::shared().read(2.0);
    return Classifier(config, std::move(readings), pid, GuestJobs::pids(store)).myAgent;
}

std::optional<int32_t> Session::myAgent() {
    {
        // The inner block releases the lock before the search below, which may wait on the process
        // table.
        auto& fixed = overridden();
        std::lock_guard guard(fixed.lock);
        if (fixed.set) return fixed.agent;
    }
    static const std::optional<int32_t> agent = findAgent(::getpid(), NorvoStore::root());
    return agent;
}

void Session::overrideMyAgent(std::optional<int32_t> agent) {
    auto& fixed = overridden();
    std::lock_guard guard(fixed.lock);
    fixed.set = true;
    fixed.agent = agent;
}

}  // namespace norvo
