// A process's "stat", "status" and "io" files, and the "task" folder and the "stat" files
// of its threads, kept open from one read to the next. The kernel writes these files
// afresh at every read from their start, so a monitor that reads every process at every
// sample can skip the path lookup, the open and the close (two thirds of the system
// calls of a read) by reading its open files again: one `pread` per file and read.
//
// An open file stays bound to the process it was opened for: once that process is gone
// its reads fail, even when another process has taken its pid, and the file is then
// opened again by path. Each open file holds a page of kernel memory for its text, so
// at most 2048 files are kept (about 9 MB), and never more than a quarter of the
// open-file limit; beyond that files are read by path as usual. "stat", read for every
// process at every sample, comes first: other files are kept only while room is left for
// the "stat" of every listed process. Files are closed when their pid leaves the list
// (`keepOnly`) or when their read fails, and only after the last read in flight on them
// has returned, so a read that hangs in the kernel never finds its descriptor reused.
#pragma once
#include "NorvoCore/Platform/ProcFS.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvo {

class KeptProcFiles final {
public:
    enum class Leaf : std::size_t { stat, status, io };

    static constexpr std::size_t mostKept = 2048;

    // `budget`: the most files kept open at once; by default a quarter of the soft
    // open-file limit, and at most `mostKept`. `root`: where the processes are listed.
    KeptProcFiles();
    explicit KeptProcFiles(std::size_t budget, std::string root = std::string(ProcFS::root));
    static std::size_t defaultBudget();
    KeptProcFiles(const KeptProcFiles&) = delete;
    KeptProcFiles& operator=(const KeptProcFiles&) = delete;

    // The whole file of `pid`, read into `buffer`, which grows as needed: a caller that
    // keeps its buffer from one read to the next reads without allocating. Absent when
    // the process cannot be read. With `keep` false a file that is not open already is
    // read by path and closed again (for files read once in a process's life).
    std::optional<std::string_view> read(int32_t pid, Leaf leaf, std::string& buffer, bool keep = true);
    std::optional<std::string> read(int32_t pid, Leaf leaf);
    // The threads of `pid` that are running or ready to run, each by its own state.
    // The thread list is read at every call, from the kept "task" folder.
    std::optional<int64_t> runningThreads(int32_t pid, std::string& buffer);
    std::optional<int64_t> runningThreads(int32_t pid);
    // Closes the files of every pid not in `pids`, and leaves room for the "stat" of
    // every pid in it.
    void keepOnly(const std::vector<int32_t>& pids);
    std::size_t openFiles() const;

private:
    struct File;
    struct Threads;
    struct Entry {
        std::array<std::shared_ptr<File>, 3> files;
        std::shared_ptr<Threads> threads;
    };

    // The files of the pids that fall into one shard, under a lock of their own, so
    // that readers on several threads seldom wait for each other.
    struct Shard {
        std::mutex lock;
        std::unordered_map<int32_t, Entry> entries;
    };
    static constexpr std::size_t shards = 16;

    Shard& shardOf(int32_t pid) { return shards_[static_cast<uint32_t>(pid) % shards]; }
    std::shared_ptr<File> kept(int32_t pid, Leaf leaf, bool keep);
    void drop(int32_t pid, Leaf leaf, const std::shared_ptr<File>& file);
    // Whether one more file other than a "stat" may stay open.
    bool roomBeyondStats(std::size_t files) const;
    std::optional<int64_t> countRunning(int32_t pid, Threads& threads, std::string& buffer) const;
    int open(int32_t pid, std::string_view leaf) const;

    const std::size_t budget_;
    const std::string root_;
    std::array<Shard, shards> shards_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> statsOpen_{0};
    std::atomic<std::size_t> listed_{0};
};

}  // namespace norvo
