// Where the process table reads processes from: the kernel's process list and, per
// process, a cheap record and the costly details. The seam returns raw shapes; joining,
// cutting, caching and every rule built on them are the library's own code, so tests
// drive them with a fake whose reads can be slow or block.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class ProcessSource {
public:
    // Resource counters; each is absent when it cannot be read.
    struct Usage {
        std::optional<uint64_t> cpuNanos;   // user plus system
        std::optional<uint64_t> footprint;  // anonymous resident plus swapped memory
        std::optional<uint64_t> resident;
        std::optional<uint64_t> diskRead;
        std::optional<uint64_t> diskWrite;
        std::optional<int64_t> runningThreads;
    };

    // The cheap record of one process.
    struct Basic {
        int32_t ppid = 0;
        uint32_t uid = 0;         // effective user id
        std::string name;         // the kernel's short name
        uint64_t startTime = 0;   // whole seconds since 1970
        char state = '?';         // R, S, D, Z, T, ...
        // The counters that come with the record where the system hands them out in
        // the same reads (Linux: processor time, memory, threads); none elsewhere.
        std::optional<Usage> counters;
    };

    virtual ~ProcessSource() = default;

    // Every pid greater than 0, in the kernel's order.
    virtual std::vector<int32_t> allPids() = 0;
    virtual std::optional<Basic> basic(int32_t pid) = 0;
    // The executable's path as bytes; absent when it cannot be read.
    virtual std::optional<std::string> executablePath(int32_t pid) = 0;
    // The argument block: every argument followed by NUL (the last NUL may be missing
    // when the process rewrote it).
    virtual std::optional<std::string> commandLine(int32_t pid) = 0;
    // The counters of one process. `cheap` holds the counters of its cheap record when
    // it had some: those are kept, and only what the cheap record lacks is read.
    virtual Usage usage(int32_t pid, const std::optional<Usage>& cheap) = 0;
    // What `usage(pid, cheap)` gives when the source can answer it from what it knows
    // already, without reading anything that could block; none otherwise (the default).
    // Such counters need no detail worker.
    virtual std::optional<Usage> knownUsage(int32_t /*pid*/, const Usage& /*cheap*/) { return std::nullopt; }
    // Private resident memory in bytes; the costliest read.
    virtual std::optional<uint64_t> privateBytes(int32_t pid) = 0;
    // The process the system holds responsible for this one; absent when the system has
    // no such notion (Linux has none).
    virtual std::optional<int32_t> responsiblePid(int32_t pid) = 0;

    // This machine's processes.
    static std::shared_ptr<ProcessSource> system();
};

}  // namespace norvo
