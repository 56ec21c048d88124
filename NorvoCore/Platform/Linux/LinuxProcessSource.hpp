// Processes as Linux's /proc shows them, through the library's one /proc reader. The
// files read at every sample ("stat", "status", "io") stay open between reads.
#pragma once
#include "NorvoCore/Platform/Linux/KeptProcFiles.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"

namespace norvo {

class LinuxProcessSource final : public ProcessSource {
public:
    // Also closes the kept files of the processes that are gone.
    std::vector<int32_t> allPids() override;
    // "stat" (parent, name, start, state, processor time) and "status" (owner, memory,
    // threads).
    std::optional<Basic> basic(int32_t pid) override;
    std::optional<std::string> executablePath(int32_t pid) override;
    std::optional<std::string> commandLine(int32_t pid) override;
    // "stat" times, "status" memory and threads, the threads' own states when there
    // are several, "io" bytes.
    Usage usage(int32_t pid, const std::optional<Usage>& cheap) override;
    std::optional<uint64_t> privateBytes(int32_t pid) override;
    std::optional<int32_t> responsiblePid(int32_t pid) override;

    std::size_t keptFiles() const { return files_.openFiles(); }

private:
    std::optional<ProcFS::Stat> stat(int32_t pid);
    std::optional<ProcFS::Status> status(int32_t pid);

    KeptProcFiles files_;
};

}  // namespace norvo
