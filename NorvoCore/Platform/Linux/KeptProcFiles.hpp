// A process's "stat", "status" and "io" files, and the "stat" files of its threads, kept
// open from one read to the next. The
// kernel writes these files afresh at every read from their start, so a monitor that
// reads every process at every sample can skip the path lookup, the open and the close
// (two thirds of the system calls of a read) by reading its open files again.
//
// An open file stays bound to the process it was opened for: once that process is gone
// its reads fail, even when another process has taken its pid, and the file is then
// opened again by path. Each open file holds a page of kernel memory for its text, so
// at most 2048 files are kept (about 9 MB), and never more than a quarter of the
// open-file limit; beyond that files are read by path as usual. Files are closed when their pid leaves the list
// (`keepOnly`) or when their read fails, and only after the last read in flight on them
// has returned, so a read that hangs in the kernel never finds its descriptor reused.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvo {

class KeptProcFiles final {
public:
    enum class Leaf : std::size_t { stat, status, io };

    static constexpr std::size_t mostKept = 2048;

    // `budget`: the most files kept open at once; by default a quarter of the soft
    // open-file limit, and at most `mostKept`.
    KeptProcFiles();
    explicit KeptProcFiles(std::size_t budget);
    KeptProcFiles(const KeptProcFiles&) = delete;
    KeptProcFiles& operator=(const KeptProcFiles&) = delete;

    // The whole file of `pid`; absent when the process cannot be read.
    std::optional<std::string> read(int32_t pid, Leaf leaf);
    // The threads of `pid` that are running or ready to run, each by its own state. The
    // thread list is read every time; only the threads' files are kept.
    std::optional<int64_t> runningThreads(int32_t pid);
    // Closes the files of every pid not in `pids`.
    void keepOnly(const std::vector<int32_t>& pids);
    std::size_t openFiles() const;

private:
    struct File;
    using Files = std::array<std::shared_ptr<File>, 3>;

    // The files of the pids that fall into one shard, under a lock of their own, so
    // that readers on several threads seldom wait for each other.
    struct Shard {
        std::mutex lock;
        std::unordered_map<int32_t, Files> files;
        std::unordered_map<int32_t, std::unordered_map<int32_t, std::shared_ptr<File>>> threads;  // pid → id → file
    };
    static constexpr std::size_t shards = 16;

    Shard& shardOf(int32_t pid) { return shards_[static_cast<uint32_t>(pid) % shards]; }
    std::shared_ptr<File> kept(int32_t pid, Leaf leaf);
    void drop(int32_t pid, Leaf leaf, const std::shared_ptr<File>& file);

    const std::size_t budget_;
    std::array<Shard, shards> shards_;
    std::atomic<std::size_t> open_{0};
};

}  // namespace norvo
