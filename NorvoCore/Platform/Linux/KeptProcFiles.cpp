/*
 * Reads process files through descriptors that stay open between calls, and opens by path when
 * nothing is kept or there is no room. The open files sit in shards by pid, and a shard's lock
 * covers its table but not the opening or reading of a file. Readers hold a shared pointer
 * meanwhile, so an entry can be removed under them. The atomic counts span all shards and decide
 * what may be kept. `keepOnly` sets the count of listed processes; until its first call that is 0
 * and no room is set aside for their "stat".
 */
#include "NorvoCore/Platform/Linux/KeptProcFiles.hpp"

#include "NorvoCore/Platform/Linux/KernelFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace norvo {

// Owns one descriptor, closed with the last shared pointer to it. A copy would close the same
// number twice, and the second time it might belong to another file.
struct KeptProcFiles::File {
    explicit File(int descriptor) : fd(descriptor) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { ::close(fd); }
    const int fd;
};

// The kept "task" folder of one process and the open "stat" files of its threads, by
// thread id. One reader at a time (`lock`); `accounted` (what `open_` counts of it)
// changes only under its shard's lock.
struct KeptProcFiles::Threads {
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() { closeAll(); }

    // Leaves the object empty, with `folder` at -1, so the destructor can run it again without
    // closing a number twice.
    void closeAll() {
        if (folder >= 0) ::close(folder);
        folder = -1;
        for (const auto& [id, fd] : files) ::close(fd);
        files.clear();
    }
    std::size_t count() const { return (folder >= 0 ? 1 : 0) + files.size(); }

    std::mutex lock;
    int folder = -1;
    std::vector<int32_t> ids;                      // the last listing
    std::vector<std::pair<int32_t, int>> files;    // thread id → open "stat", by id
    std::vector<std::pair<int32_t, int>> listed;   // the next `files`, while reading
    std::size_t accounted = 0;
};

namespace {

std::size_t index(KeptProcFiles::Leaf leaf) { return static_cast<std::size_t>(leaf); }

// In the order of `Leaf`, whose value is the index here and in `Entry::files`.
constexpr std::string_view leafNames[] = {"stat", "status", "io"};

// "<id>/stat" under a "task" folder.
int openThreadStat(int folder, int32_t thread) {
    char path[32];
    char* at = std::to_chars(path, path + 12, thread).ptr;
    constexpr std::string_view stat = "/stat";
    *std::copy(stat.begin(), stat.end(), at) = '\0';
    return ::openat(folder, path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

std::size_t KeptProcFiles::defaultBudget() {
    rlimit limit{};
    // With a budget of 0 nothing is kept and every read goes by path.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // A limit of 1024 gives 256; from 8192 up it is `mostKept`.
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur / 4, mostKept));
}

KeptProcFiles::KeptProcFiles() : KeptProcFiles(defaultBudget()) {}

KeptProcFiles::KeptProcFiles(std::size_t budget, std::string root) : budget_(budget), root_(std::move(root)) {}

int KeptProcFiles::open(int32_t pid, std::string_view leaf) const {
    char path[256];
    // The 16 covers two slashes, a pid of up to 11 characters and the final zero; a longer path
    // fails like a file that cannot be opened.
    if (root_.size() + leaf.size() + 16 > sizeof path) return -1;
    char* at = std::copy(root_.begin(), root_.end(), path);
    *at++ = '/';
    at = std::to_chars(at, at + 12, pid).ptr;
    *at++ = '/';
    *std::copy(leaf.begin(), leaf.end(), at) = '\0';
    return ::open(path, O_RDONLY | O_CLOEXEC | (leaf == "task" ? O_DIRECTORY : 0));
}

bool KeptProcFiles::roomBeyondStats(std::size_t files) const {
    const std::size_t listed = listed_.load();
    const std::size_t stats = statsOpen_.load();
    // A "stat" not open yet has its place set aside. With a budget of 256, 200 processes listed,
    // 150 "stat" files and 180 files open in all, 50 are reserved and 26 more fit. The test keeps
    // the unsigned difference from wrapping when more are open than listed.
    const std::size_t reserved = listed > stats ? listed - stats : 0;
    return open_.load() + reserved + files <= budget_;
}

std::optional<std::string_view> KeptProcFiles::read(int32_t pid, Leaf leaf, std::string& buffer, bool keep) {
    // A kept file whose read fails belongs to a process that is gone or changed its
    // rights: one more try on a file opened now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto file = kept(pid, leaf, keep)) {
            if (const auto size = KernelFiles::readWhole(file->fd, buffer))
                return std::string_view(buffer.data(), *size);
            drop(pid, leaf, file);
            continue;
        }
        // Not kept: read by path.
        const int fd = open(pid, leafNames[index(leaf)]);
        if (fd < 0) return std::nullopt;
        const auto size = KernelFiles::readWhole(fd, buffer);
        ::close(fd);
        if (!size) return std::nullopt;
        return std::string_view(buffer.data(), *size);
    }
    return std::nullopt;
}

std::optional<std::string> KeptProcFiles::read(int32_t pid, Leaf leaf) {
    std::string buffer;
    const auto text = read(pid, leaf, buffer);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Gives the open file, or opens and keeps it; null sends `read` to the path. The shard is unlocked
// while the file is opened, so its other pids need not wait, and the slot is looked at again
// afterwards.
std::shared_ptr<KeptProcFiles::File> KeptProcFiles::kept(int32_t pid, Leaf leaf, bool keep) {
    Shard& shard = shardOf(pid);
    {
        std::lock_guard guard(shard.lock);
        if (const auto found = shard.entries.find(pid); found != shard.entries.end() && found->second.files[index(leaf)])
            return found->second.files[index(leaf)];
    }
    const bool stat = leaf == Leaf::stat;
    if (!keep || open_.load() >= budget_ || (!stat && !roomBeyondStats(1))) return nullptr;
    const int fd = open(pid, leafNames[index(leaf)]);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<File>(fd);
    std::lock_guard guard(shard.lock);
    auto& slot = shard.entries[pid].files[index(leaf)];
    if (slot) return slot;  // opened meanwhile by another thread; ours closes
    // The budget is a bound, not an exact count: two threads may both take the last place.
    slot = file;
    ++open_;
    if (stat) ++statsOpen_;
    return file;
}

void KeptProcFiles::drop(int32_t pid, Leaf leaf, const std::shared_ptr<File>& file) {
    Shard& shard = shardOf(pid);
    std::lock_guard guard(shard.lock);
    const auto found = shard.entries.find(pid);
    // Another reader may have dropped the same file already and a new one taken its slot; that one
    // stays, and nothing is counted down twice.
    if (found == shard.entries.end() || found->second.files[index(leaf)] != file) return;
    found->second.files[index(leaf)].reset();
    --open_;
    if (leaf == Leaf::stat) --statsOpen_;
    const Entry& entry = found->second;
    if (!entry.threads && std::none_of(entry.files.begin(), entry.files.end(), [](const auto& kept) { return kept != nullptr; }))
        shard.entries.erase(found);
}

// Needs `threads.lock` held by the caller. Walks the sorted ids and the kept files side by side:
// with files for 10, 11 and 13 and a listing of 10, 12 and 13, 11 is closed, 12 opened, and 10 and
// 13 are read again. On a failure before the walk the kept files are untouched, for the caller to
// close.
std::optional<int64_t> KeptProcFiles::countRunning(int32_t pid, Threads& threads, std::string& buffer) const {
    if (threads.folder < 0) threads.folder = open(pid, "task");
    if (threads.folder < 0) return std::nullopt;
    if (!ProcFS::numberedEntries(threads.folder, threads.ids)) return std::nullopt;
    std::sort(threads.ids.begin(), threads.ids.end());
    threads.listed.clear();
    int64_t running = 0;
    auto kept = threads.files.begin();
    for (const int32_t id : threads.ids) {
        // Both lists are in id order: the files of threads that ended are passed over.
        while (kept != threads.files.end() && kept->first < id) ::close((kept++)->second);
        int fd = -1;
        std::optional<std::size_t> size;
        if (kept != threads.files.end() && kept->first == id) {
            fd = (kept++)->second;
            size = KernelFiles::readWhole(fd, buffer);
            if (!size) {  // an id that another thread has taken since
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            fd = openThreadStat(threads.folder, id);
            if (fd < 0) continue;  // ended after the listing
            size = KernelFiles::readWhole(fd, buffer);
            if (!size) {
                ::close(fd);
                continue;
            }
        }
        if (ProcFS::isRunning(std::string_view(buffer.data(), *size))) ++running;
        threads.listed.emplace_back(id, fd);
    }
    while (kept != threads.files.end()) ::close((kept++)->second);
    // Each old descriptor is by now closed or carried over to `listed`, so the numbers the swap
    // leaves there are stale; the next call clears them and uses the memory again.
    threads.files.swap(threads.listed);
    return running;
}

std::optional<int64_t> KeptProcFiles::runningThreads(int32_t pid, std::string& buffer) {
    Shard& shard = shardOf(pid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<Threads> threads;
        {
            std::lock_guard guard(shard.lock);
            if (const auto found = shard.entries.find(pid); found != shard.entries.end())
                threads = found->second.threads;
        }
        // Declared after `threads`, so that it unlocks before the last pointer can destroy the
        // mutex.
        std::unique_lock<std::mutex> reading;
        if (threads) {
            // Trying instead of waiting keeps this call from hanging behind a read that is stuck
            // in the kernel.
            reading = std::unique_lock(threads->lock, std::try_to_lock);
            if (!reading.owns_lock()) threads.reset();  // another read is on them: go without
        }
        const bool fresh = !threads;
        if (fresh) {
            threads = std::make_shared<Threads>();
            reading = std::unique_lock(threads->lock);
        }
        // Counting runs without the shard's lock, so the entry may have gone or hold other threads
        // by now; `held` tells whether these are still the ones in the table.
        const auto running = countRunning(pid, *threads, buffer);

        std::lock_guard guard(shard.lock);
        const auto found = shard.entries.find(pid);
        const bool held = found != shard.entries.end() && found->second.threads == threads;
        if (!running) {
            // A kept folder of a process that is gone: let it go and try once by path.
            if (held) {
                open_ -= threads->accounted;
                found->second.threads.reset();
            }
            threads->closeAll();
            if (fresh) return std::nullopt;
            continue;
        }
        const std::size_t files = threads->count();
        if (held) {
            // The old share comes off first, or it would count twice in the check: with 100 open,
            // 5 of them from here, and 7 files now, 95 and 7 are weighed against the budget.
            open_ -= threads->accounted;
            threads->accounted = 0;
            if (roomBeyondStats(files)) {
                open_ += files;
                threads->accounted = files;
            } else {
                found->second.threads.reset();
                threads->closeAll();
            }
        } else if (fresh && roomBeyondStats(files)) {
            open_ += files;
            threads->accounted = files;
            shard.entries[pid].threads = threads;
        } else {
            threads->closeAll();
        }
        return running;
    }
    return std::nullopt;
}

std::optional<int64_t> KeptProcFiles::runningThreads(int32_t pid) {
    std::string buffer;
    return runningThreads(pid, buffer);
}

void KeptProcFiles::keepOnly(const std::vector<int32_t>& pids) {
    // The kernel lists pids in increasing order; anything else is sorted first.
    std::vector<int32_t> sorted;
    const std::vector<int32_t>* live = &pids;
    if (!std::is_sorted(pids.begin(), pids.end())) {
        sorted = pids;
        std::sort(sorted.begin(), sorted.end());
        live = &sorted;
    }
    // Set before the shards are gone through, so that reads on other threads already reserve for
    // the new list.
    listed_ = pids.size();
    for (Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        std::erase_if(shard.entries, [&](const auto& entry) {
            if (std::binary_search(live->begin(), live->end(), entry.first)) return false;
            for (std::size_t leaf = 0; leaf < entry.second.files.size(); ++leaf) {
                if (!entry.second.files[leaf]) continue;
                --open_;
                if (leaf == index(Leaf::stat)) --statsOpen_;
            }
            // `accounted` can be read without `threads->lock`, since it changes under the shard's
            // lock, held here. A count still in flight has its own pointer, finds itself no longer
            // in the table and closes the files.
            if (entry.second.threads) open_ -= entry.second.threads->accounted;
            return true;
        });
    }
}

std::size_t KeptProcFiles::openFiles() const { return open_.load(); }

}  // namespace norvo
