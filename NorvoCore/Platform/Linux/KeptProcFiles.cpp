#include "NorvoCore/Platform/Linux/KeptProcFiles.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_set>

namespace norvo {

struct KeptProcFiles::File {
    explicit File(int descriptor) : fd(descriptor) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { ::close(fd); }
    const int fd;
};

namespace {

std::size_t index(KeptProcFiles::Leaf leaf) { return static_cast<std::size_t>(leaf); }

int openLeaf(int32_t pid, KeptProcFiles::Leaf leaf) {
    static constexpr const char* names[] = {"stat", "status", "io"};
    char path[48] = "/proc/";
    char* at = std::to_chars(path + 6, path + 24, pid).ptr;
    *at++ = '/';
    const char* name = names[index(leaf)];
    while (*name) *at++ = *name++;
    *at = '\0';
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// The file from its start. The kernel hands over all it holds to one read that has room
// for it, so a short read is the end.
std::optional<std::string> readWhole(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        content.append(buffer, static_cast<std::size_t>(count));
        if (static_cast<std::size_t>(count) < sizeof buffer) return content;
    }
}

int openThreadStat(int32_t pid, int32_t thread) {
    char path[64] = "/proc/";
    char* at = std::to_chars(path + 6, path + 20, pid).ptr;
    constexpr std::string_view task = "/task/";
    at = std::copy(task.begin(), task.end(), at);
    at = std::to_chars(at, at + 12, thread).ptr;
    constexpr std::string_view stat = "/stat";
    *std::copy(stat.begin(), stat.end(), at) = '\0';
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

std::size_t defaultBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur / 4, KeptProcFiles::mostKept));
}

}  // namespace

KeptProcFiles::KeptProcFiles() : KeptProcFiles(defaultBudget()) {}

KeptProcFiles::KeptProcFiles(std::size_t budget) : budget_(budget) {}

std::optional<std::string> KeptProcFiles::read(int32_t pid, Leaf leaf) {
    // A kept file whose read fails belongs to a process that is gone or changed its
    // rights: one more try on a file opened now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto file = kept(pid, leaf);
        if (!file) return std::nullopt;
        if (auto text = readWhole(file->fd)) return text;
        drop(pid, leaf, file);
    }
    return std::nullopt;
}

std::optional<int64_t> KeptProcFiles::runningThreads(int32_t pid) {
    const auto ids = ProcFS::threadIds(pid);
    if (!ids) return std::nullopt;
    Shard& shard = shardOf(pid);
    std::unordered_map<int32_t, std::shared_ptr<File>> before;
    {
        std::lock_guard guard(shard.lock);
        if (const auto found = shard.threads.find(pid); found != shard.threads.end()) before = found->second;
    }
    std::unordered_map<int32_t, std::shared_ptr<File>> now;
    int64_t running = 0;
    for (const int32_t id : *ids) {
        std::optional<std::string> text;
        std::shared_ptr<File> file;
        if (const auto found = before.find(id); found != before.end()) {
            file = found->second;
            text = readWhole(file->fd);
        }
        if (!text) {  // a new thread, or an id that another thread has taken since
            const int fd = openThreadStat(pid, id);
            if (fd < 0) continue;  // ended after the listing
            file = std::make_shared<File>(fd);
            text = readWhole(fd);
            if (!text) continue;
        }
        if (ProcFS::isRunning(*text)) ++running;
        now.emplace(id, std::move(file));
    }
    // The threads' files are kept only while the whole list fits in the budget.
    std::lock_guard guard(shard.lock);
    auto& kept = shard.threads[pid];
    open_ -= kept.size();
    kept.clear();
    if (open_.load() + now.size() <= budget_) {
        open_ += now.size();
        kept = std::move(now);
    } else {
        shard.threads.erase(pid);
    }
    return running;
}

std::shared_ptr<KeptProcFiles::File> KeptProcFiles::kept(int32_t pid, Leaf leaf) {
    Shard& shard = shardOf(pid);
    {
        std::lock_guard guard(shard.lock);
        if (const auto found = shard.files.find(pid); found != shard.files.end() && found->second[index(leaf)])
            return found->second[index(leaf)];
    }
    const int fd = openLeaf(pid, leaf);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<File>(fd);
    std::lock_guard guard(shard.lock);
    if (const auto found = shard.files.find(pid); found != shard.files.end() && found->second[index(leaf)])
        return found->second[index(leaf)];  // opened meanwhile by another thread; ours closes
    // The budget is a bound, not an exact count: two threads may both take the last place.
    if (open_.load() < budget_) {
        shard.files[pid][index(leaf)] = file;
        ++open_;
    }
    return file;
}

void KeptProcFiles::drop(int32_t pid, Leaf leaf, const std::shared_ptr<File>& file) {
    Shard& shard = shardOf(pid);
    std::lock_guard guard(shard.lock);
    const auto found = shard.files.find(pid);
    if (found == shard.files.end() || found->second[index(leaf)] != file) return;
    found->second[index(leaf)].reset();
    --open_;
    if (std::none_of(found->second.begin(), found->second.end(), [](const auto& kept) { return kept != nullptr; }))
        shard.files.erase(found);
}

void KeptProcFiles::keepOnly(const std::vector<int32_t>& pids) {
    const std::unordered_set<int32_t> live(pids.begin(), pids.end());
    for (Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        std::erase_if(shard.files, [&](const auto& entry) {
            if (live.contains(entry.first)) return false;
            for (const auto& file : entry.second)
                if (file) --open_;
            return true;
        });
        std::erase_if(shard.threads, [&](const auto& entry) {
            if (live.contains(entry.first)) return false;
            open_ -= entry.second.size();
            return true;
        });
    }
}

std::size_t KeptProcFiles::openFiles() const { return open_.load(); }

}  // namespace norvo
