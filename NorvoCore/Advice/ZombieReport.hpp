// How many processes have exited without being reaped by their parent, and which
// parents hold the most of them. One report describes one moment; nothing is kept.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvo {

struct ZombieReport {
    struct Parent {
        int32_t pid = 0;
        std::string name{};  // the kernel's short name, or "?" when the parent was not in the table
        int64_t count = 0;

        bool operator==(const Parent&) const = default;
        NORVO_CODING(Parent, pid, name, count)
    };

    int64_t count = 0;            // zombies in the whole table
    std::vector<Parent> parents{};  // at most 3, the most zombies first

    static constexpr std::size_t listedParents = 3;

    // The report over the kernel's process table; an unreadable table gives an empty
    // report. Keeps no state, so any thread may call it.
    static ZombieReport read();
    // The report over a table of processes (pid, parent, name and state; "Z" marks a
    // zombie). A later entry with the same pid replaces the earlier name.
    static ZombieReport from(const std::vector<ProcFS::Stat>& table);

    bool operator==(const ZombieReport&) const = default;
    NORVO_CODING(ZombieReport, count, parents)
};

}  // namespace norvo
