// The front end's share of a guard step's ceiling orders: they travel to the privileged
// helper, and its answers come back into the record and the ceiling log.
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Fans/FanHelperClient.hpp"

namespace norvo {

void OverloadGuard::sendCeilingOrders(const Step& step, FanHelperClient* helper, Date now,
                                      const std::filesystem::path& store) {
    const auto send = [&](int32_t pid, int64_t megabytes, bool logged) {
        bool ok = false;
        std::string why = "no connection to the helper";
        if (helper) {
            if (const auto answer = helper->setMemoryLimit(pid, megabytes)) {
                ok = answer->success;
                why = answer->text;
            } else {
                why = answer.error();
            }
        }
        const auto entry = limited.find(pid);
        const std::string name = entry == limited.end() ? std::string() : entry->second.name;
        helperAnswered(pid, ok);
        if (logged) logCeiling(pid, name, megabytes, ok, why, now, store);
    };
    for (const int32_t pid : step.limit) send(pid, step.ceilingMB, true);
    for (const int32_t pid : step.guestLimit) send(pid, step.guestCeilingMB, true);
    for (const int32_t pid : step.unlimit) send(pid, 0, false);
}

}  // namespace norvo
