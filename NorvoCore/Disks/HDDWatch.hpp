// Paces the SMART reads of external disks: a unit is due again an hour after its last
// try, a unit whose byte counter moved since the previous step is busy, and each new
// reading is handed the counters of the reading before it so that growth shows.
#pragma once
#include "NorvoCore/Measure/HDDHealth.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace norvo {

// A plain value owned by its caller.
class HDDWatch {
public:
    // Seconds after a try before the unit is due again.
    static constexpr double interval = 3600.0;

    struct Update {
        std::vector<HDDHealth> readings;   // the held reading of each unit that has one, in unit order
        std::vector<std::string> waiting;  // the names of the units without a reading
    };

    // True when a SMART read of the unit may be tried now.
    bool due(const HDDHealth::Unit& unit, Date now) const;
    // True when the unit's activity counter differs from the one of the previous step.
    bool busy(const HDDHealth::Unit& unit) const;
    // Takes in one scan: forgets detached units, records tries and counters, and holds
    // the new readings with their before-values set from the readings they replace.
    Update update(const std::vector<HDDHealth::Unit>& units, std::vector<HDDHealth> readings,
                  const std::set<std::string>& tried, Date now);
    // The last reading of every attached unit that has one, by unit id.
    const std::map<std::string, HDDHealth>& readings() const { return readings_; }

private:
    std::map<std::string, Date> lastTry_;
    std::map<std::string, uint64_t> lastActivity_;
    std::map<std::string, HDDHealth> readings_;
};

}  // namespace norvo
