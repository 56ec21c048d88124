#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

namespace norvo {

std::shared_ptr<ProcessSource> ProcessSource::system() {
    static const auto source = std::make_shared<LinuxProcessSource>();
    return source;
}

std::vector<int32_t> LinuxProcessSource::allPids() {
    auto pids = ProcFS::pids();
    files_.keepOnly(pids);
    return pids;
}

namespace {

// The counters that "status" gives. Running threads need each thread's own state when
// there are several: left for the costly part.
void takeStatus(ProcessSource::Usage& usage, const ProcFS::Status& status) {
    usage.resident = status.residentBytes;
    if (status.anonymousBytes) usage.footprint = *status.anonymousBytes + status.swappedBytes.value_or(0);
    if (status.threads.value_or(1) <= 1) usage.runningThreads = status.state == 'R' ? 1 : 0;
}

}  // namespace

std::optional<ProcFS::Stat> LinuxProcessSource::stat(int32_t pid) {
    const auto text = files_.read(pid, KeptProcFiles::Leaf::stat);
    return text ? ProcFS::parseStat(pid, *text) : std::nullopt;
}

std::optional<ProcFS::Status> LinuxProcessSource::status(int32_t pid) {
    const auto text = files_.read(pid, KeptProcFiles::Leaf::status);
    return text ? ProcFS::parseStatus(*text) : std::nullopt;
}

std::optional<ProcessSource::Basic> LinuxProcessSource::basic(int32_t pid) {
    const auto stat = this->stat(pid);
    if (!stat) return std::nullopt;
    const auto status = this->status(pid);
    if (!status || !status->effectiveUid) return std::nullopt;
    Usage counters;
    counters.cpuNanos = ProcFS::cpuNanos(*stat);
    takeStatus(counters, *status);
    return Basic{
        .ppid = stat->ppid,
        .uid = *status->effectiveUid,
        .name = stat->name,
        .startTime = ProcFS::startSeconds(*stat).value_or(0),
        .state = stat->state,
        .counters = counters,
    };
}

std::optional<std::string> LinuxProcessSource::executablePath(int32_t pid) { return ProcFS::executablePath(pid); }

std::optional<std::string> LinuxProcessSource::commandLine(int32_t pid) { return ProcFS::commandLine(pid); }

ProcessSource::Usage LinuxProcessSource::usage(int32_t pid, const std::optional<Usage>& cheap) {
    Usage usage;
    if (cheap) {
        usage = *cheap;
    } else {
        if (const auto stat = this->stat(pid)) usage.cpuNanos = ProcFS::cpuNanos(*stat);
        if (const auto status = this->status(pid)) takeStatus(usage, *status);
    }
    if (!usage.runningThreads) usage.runningThreads = files_.runningThreads(pid);
    const auto text = files_.read(pid, KeptProcFiles::Leaf::io);
    if (const auto io = text ? ProcFS::parseIO(*text) : std::nullopt) {
        usage.diskRead = io->readBytes;
        usage.diskWrite = io->writeBytes;
    }
    return usage;
}

std::optional<uint64_t> LinuxProcessSource::privateBytes(int32_t pid) { return ProcFS::privateResidentBytes(pid); }

std::optional<int32_t> LinuxProcessSource::responsiblePid(int32_t) { return std::nullopt; }

}  // namespace norvo
