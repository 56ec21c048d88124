// The system walk: every folder is opened relative to its parent's descriptor, listed with
// getdents64, and each of its entries gets one statx relative to that descriptor (birth
// time in the same call). Worker threads list folders ahead of the caller, the one the
// caller needs soonest first, while the caller hands the entries out depth first in one
// fixed order, so what a consumer counts never depends on thread timing.
#include "NorvoCore/Platform/TreeWalk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {

using EntryKind = TreeWalk::Kind;
using Status = TreeWalk::Status;

struct Child {
    std::string name;
    EntryKind kind = EntryKind::noStatus;  // folderIn for a folder
    std::optional<Status> status;
    int error = 0;
    int folder = -1;  // index into the listing's subfolders
};

struct Folder {
    enum class State { waiting, queued, reading, done };

    Folder* parent = nullptr;
    std::string name;            // below the parent; the whole root path for the root
    std::vector<uint32_t> order;  // child indices from the root: depth-first order
    uint64_t device = 0;
    uint64_t inode = 0;

    State state = State::waiting;
    bool discarded = false;
    bool keptOut = false;    // never read ahead: the consumer will be asked to skip it
    bool counted = false;    // read ahead and not yet taken
    bool openTried = false;  // the parent's descriptor is no longer needed for this one
    std::size_t index = 0;   // among the parent's subfolders
    int fd = -1;
    int error = 0;  // why it could not be opened
    std::vector<Child> children;
    std::vector<std::unique_ptr<Folder>> subfolders;
    std::atomic<int> unopened{0};  // subfolders that still need this one's descriptor
};

struct ByOrder {
    bool operator()(const Folder* a, const Folder* b) const { return a->order < b->order; }
};

int closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
    return -1;
}

Status statusOf(const struct statx& info) {
    Status status;
    status.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    status.inode = info.stx_ino;
    status.links = info.stx_nlink;
    status.blocks = static_cast<int64_t>(info.stx_blocks);
    status.modified = info.stx_mtime.tv_sec;
    if (info.stx_mask & STATX_BTIME) status.born = info.stx_btime.tv_sec;
    status.regular = S_ISREG(info.stx_mode);
    return status;
}

constexpr unsigned statusMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_BLOCKS | STATX_MTIME | STATX_BTIME;

EntryKind kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::folderIn;
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISLNK(mode)) return EntryKind::link;
    return EntryKind::other;
}

// Where a getdents64 record keeps its length and its name (after inode, offset, length and type).
constexpr std::size_t recordLengthAt = 16;
constexpr std::size_t recordNameAt = 19;

class SystemTreeWalk final : public TreeWalk {
public:
    SystemTreeWalk(std::string root, KeepOut keepOut, int readers) : rootPath_(std::move(root)), keepOut_(std::move(keepOut)) {
        rlimit limit{};
        const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        keptLimit_ = static_cast<int>(std::clamp<rlim_t>(soft / 8, 16, 256));
        start();
        // Without threads to spare the walk still runs, on the caller's thread alone.
        try {
            for (int i = 0; i < readers; ++i) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
    }

    ~SystemTreeWalk() override {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
        if (root_) closeAll(*root_);
    }

    const Entry* next() override {
        if (first_) {
            first_ = false;
            return &entry_;
        }
        if (entering_) return enter();
        if (stack_.empty()) return nullptr;
        Level& level = stack_.back();
        Folder& folder = *level.folder;
        if (level.next < folder.children.size()) {
            const Child& child = folder.children[level.next++];
            entry_.path.resize(level.pathLength);
            entry_.path += child.name;
            entry_.depth = level.depth + 1;
            entry_.kind = child.kind;
            entry_.status = child.status;
            entry_.error = child.error;
            if (child.kind == EntryKind::folderIn) {
                Folder* sub = child.folder >= 0 ? folder.subfolders[static_cast<std::size_t>(child.folder)].get() : nullptr;
                if (isCycle(folder, *child.status)) {
                    entry_.kind = EntryKind::cycle;
                } else {
                    entering_ = true;
                    pending_ = sub;
                    pendingStatus_ = *child.status;
                    pendingSkip_ = false;
                }
            }
            return &entry_;
        }
        // The folder's way out; its listing goes.
        entry_.path.resize(stack_.size() == 1 ? rootPath_.size() : level.pathLength - 1);
        entry_.depth = level.depth;
        entry_.kind = EntryKind::folderOut;
        entry_.status = level.status;
        entry_.error = 0;
        Folder* done = level.folder;
        stack_.pop_back();
        release(*done);
        return &entry_;
    }

    void skip() override {
        if (entering_) pendingSkip_ = true;
    }

private:
    struct Level {
        Folder* folder;
        std::size_t next = 0;
        int depth = 0;
        std::size_t pathLength = 0;  // of the folder's path and its "/"
        Status status;
    };

    void start() {
        struct statx info {};
        entry_.path = rootPath_;
        entry_.depth = 0;
        if (::statx(AT_FDCWD, rootPath_.c_str(), AT_SYMLINK_NOFOLLOW, statusMask, &info) != 0) {
            entry_.kind = EntryKind::noStatus;
            entry_.error = errno;
            first_ = true;
            return;
        }
        entry_.status = statusOf(info);
        entry_.kind = kindOf(info.stx_mode);
        first_ = true;
        if (entry_.kind != EntryKind::folderIn) return;
        entering_ = true;
        rootDevice_ = entry_.status->device;
        root_ = std::make_unique<Folder>();
        root_->name = rootPath_;
        root_->device = entry_.status->device;
        root_->inode = entry_.status->inode;
        pending_ = root_.get();
        pendingStatus_ = *entry_.status;
    }

    // The step after a folder's way in: its way out, its unreadable mark or its first entry.
    const Entry* enter() {
        Folder* folder = pending_;
        pending_ = nullptr;
        entering_ = false;
        const int depth = entry_.depth;
        const std::string path = entry_.path;
        entry_.status = pendingStatus_;
        entry_.error = 0;
        if (pendingSkip_ || pendingStatus_.device != rootDevice_ || !folder) {
            if (folder) discard(*folder);
            entry_.kind = EntryKind::folderOut;
            return &entry_;
        }
        take(*folder);
        if (folder->error != 0) {
            entry_.kind = EntryKind::unreadableFolder;
            entry_.error = folder->error;
            release(*folder);
            return &entry_;
        }
        if (folder->children.empty()) {
            entry_.kind = EntryKind::folderOut;
            release(*folder);
            return &entry_;
        }
        Level level{folder, 0, depth, 0, pendingStatus_};
        // Children of a path ending in "/" get no second one.
        level.pathLength = path.size() + (path.empty() || path.back() != '/' ? 1 : 0);
        stack_.push_back(level);
        entry_.path = path;
        entry_.path.resize(level.pathLength, '/');
        return next();
    }

    bool isCycle(const Folder& parent, const Status& status) const {
        for (const Folder* at = &parent; at; at = at->parent)
            if (at->device == status.device && at->inode == status.inode) return true;
        return false;
    }

    // ---- Reading folders ----

    // Waits for a folder read ahead, or reads it on this thread.
    void take(Folder& folder) {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return folder.state != Folder::State::reading; });
        if (folder.state == Folder::State::done) {
            uncount(folder);
            return;
        }
        if (folder.state == Folder::State::queued) queue_.erase(&folder);
        folder.state = Folder::State::reading;
        guard.unlock();
        read(folder);
        guard.lock();
        folder.state = Folder::State::done;
        enqueueSubfolders(folder);
    }

    void work() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return stopping_ || (!queue_.empty() && ahead_ + reading_ < aheadLimit); });
            if (stopping_) return;
            Folder* folder = *queue_.begin();
            queue_.erase(queue_.begin());
            folder->state = Folder::State::reading;
            ++reading_;
            guard.unlock();
            read(*folder);
            guard.lock();
            --reading_;
            folder->state = Folder::State::done;
            folder->counted = true;
            ++ahead_;
            enqueueSubfolders(*folder);
            wake_.notify_all();
        }
    }

    // Under the lock: the listed folder's subfolders become work for the readers.
    void enqueueSubfolders(Folder& folder) {
        if (workers_.empty() || stopping_ || folder.discarded) return;
        bool added = false;
        for (auto& sub : folder.subfolders) {
            if (sub->state != Folder::State::waiting || sub->keptOut) continue;
            sub->state = Folder::State::queued;
            queue_.insert(sub.get());
            added = true;
        }
        if (added) wake_.notify_all();
    }

    // Opens, lists and takes the status of everything in one folder. Runs without the lock:
    // only this thread touches the folder until it is marked done.
    void read(Folder& folder) {
        int fd = -1;
        if (!folder.parent) {
            fd = ::openat(AT_FDCWD, rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            int base = folder.parent->fd;
            int reopened = -1;
            if (base < 0) base = reopened = reopen(*folder.parent);
            fd = base >= 0 ? ::openat(base, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (fd < 0 && base < 0) errno = EACCES;
            const int error = errno;
            closeQuietly(reopened);
            errno = error;
            openTried(folder);
        }
        if (fd < 0) {
            folder.error = errno != 0 ? errno : EACCES;
            return;
        }
        list(folder, fd);
        const int unopened = static_cast<int>(folder.subfolders.size());
        if (unopened > 0 && kept_.load() < keptLimit_) {
            folder.fd = fd;
            kept_.fetch_add(1);
            // Subfolders opened meanwhile cannot have happened: none was queued yet.
            folder.unopened.store(unopened);
        } else {
            ::close(fd);
            folder.unopened.store(unopened);
        }
    }

    void list(Folder& folder, int fd) {
        alignas(8) char buffer[32768];
        for (;;) {
            const long count = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (count <= 0) break;
            for (long at = 0; at < count;) {
                unsigned short length = 0;
                std::memcpy(&length, buffer + at + recordLengthAt, sizeof length);
                const char* name = buffer + at + recordNameAt;
                at += length;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                Child child;
                child.name = name;
                struct statx info {};
                if (::statx(fd, name, AT_SYMLINK_NOFOLLOW, statusMask, &info) != 0) {
                    child.kind = EntryKind::noStatus;
                    child.error = errno;
                } else {
                    child.status = statusOf(info);
                    child.kind = kindOf(info.stx_mode);
                    if (child.kind == EntryKind::folderIn) addSubfolder(folder, child);
                }
                folder.children.push_back(std::move(child));
            }
        }
    }

    // A folder below this one that will be entered, so it may be read ahead: on this file
    // system, not one of its own ancestors, and not one the consumer keeps out of.
    void addSubfolder(Folder& folder, Child& child) {
        const Status& status = *child.status;
        if (status.device != rootDevice_ || isCycle(folder, status)) return;
        auto sub = std::make_unique<Folder>();
        sub->parent = &folder;
        sub->name = child.name;
        sub->order = folder.order;
        sub->order.push_back(static_cast<uint32_t>(folder.children.size()));
        sub->device = status.device;
        sub->inode = status.inode;
        // Only a folder that will be entered is read ahead of the consumer.
        if (keepOut_) sub->keptOut = keepOut_(fullPath(*sub));
        sub->index = folder.subfolders.size();
        child.folder = static_cast<int>(folder.subfolders.size());
        folder.subfolders.push_back(std::move(sub));
    }

    std::string fullPath(const Folder& folder) const {
        if (!folder.parent) return rootPath_;
        std::string path = fullPath(*folder.parent);
        if (path.empty() || path.back() != '/') path += '/';
        return path + folder.name;
    }

    // A descriptor of a folder whose own was not kept, opened down from the root one name at
    // a time without following links, and checked to be the folder that was listed.
    int reopen(const Folder& folder) {
        if (!folder.parent) return ::openat(AT_FDCWD, rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int base = reopen(*folder.parent);
        if (base < 0) return -1;
        const int fd = ::openat(base, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(base);
        if (fd < 0) return -1;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_dev != folder.device || info.st_ino != folder.inode) return closeQuietly(fd);
        return fd;
    }

    // The folder no longer needs its parent's descriptor; the last one to say so closes it.
    void openTried(Folder& folder) {
        if (folder.openTried || !folder.parent) return;
        folder.openTried = true;
        Folder& parent = *folder.parent;
        if (parent.unopened.fetch_sub(1) == 1 && parent.fd >= 0) {
            parent.fd = closeQuietly(parent.fd);
            kept_.fetch_sub(1);
        }
    }

    // A folder that will not be entered: what was read ahead of it goes.
    void discard(Folder& folder) {
        std::unique_lock guard(lock_);
        discardLocked(folder, guard);
    }

    void discardLocked(Folder& folder, std::unique_lock<std::mutex>& guard) {
        folder.discarded = true;
        if (folder.state == Folder::State::queued) {
            queue_.erase(&folder);
            folder.state = Folder::State::waiting;
        }
        wake_.wait(guard, [&] { return folder.state != Folder::State::reading; });
        if (folder.state == Folder::State::done) {
            uncount(folder);
            for (auto& sub : folder.subfolders) discardLocked(*sub, guard);
        }
        openTried(folder);
        closeListing(folder);
    }

    // Under the lock: a folder read ahead leaves the read-ahead window.
    void uncount(Folder& folder) {
        if (!folder.counted) return;
        folder.counted = false;
        --ahead_;
        wake_.notify_all();
    }

    void closeListing(Folder& folder) {
        if (folder.fd >= 0) {
            folder.fd = closeQuietly(folder.fd);
            kept_.fetch_sub(1);
        }
        folder.children.clear();
        folder.children.shrink_to_fit();
    }

    // A folder the consumer has left: its memory goes, its parent keeps a null in its place.
    void release(Folder& folder) {
        closeListing(folder);
        folder.subfolders.clear();
        if (folder.parent)
            folder.parent->subfolders[folder.index].reset();
        else
            root_.reset();
    }

    void closeAll(Folder& folder) {
        if (folder.fd >= 0) folder.fd = closeQuietly(folder.fd);
        for (auto& sub : folder.subfolders)
            if (sub) closeAll(*sub);
    }

    static constexpr int aheadLimit = 256;

    const std::string rootPath_;
    const KeepOut keepOut_;
    uint64_t rootDevice_ = 0;
    int keptLimit_ = 64;
    std::atomic<int> kept_{0};

    std::unique_ptr<Folder> root_;
    std::vector<Level> stack_;
    Entry entry_;
    bool first_ = false;
    bool entering_ = false;      // a folder's way in was handed out last
    Folder* pending_ = nullptr;  // its listing; null when it is not to be entered
    Status pendingStatus_;
    bool pendingSkip_ = false;

    std::mutex lock_;
    std::condition_variable wake_;
    std::set<Folder*, ByOrder> queue_;
    int ahead_ = 0;
    int reading_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<TreeWalk> TreeWalk::system(const std::string& root, const KeepOut& keepOut, int readers) {
    if (root.empty()) return nullptr;  // nothing to walk, as the system walker says too
    return std::make_unique<SystemTreeWalk>(root, keepOut, std::max(readers, 0));
}

TreeWalk::Factory TreeWalk::systemFactory(int readers) {
    return [readers](const std::string& root, const KeepOut& keepOut) { return system(root, keepOut, readers); };
}

}  // namespace norvo
