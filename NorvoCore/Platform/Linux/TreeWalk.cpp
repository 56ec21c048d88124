// The system walk: every folder is opened relative to its parent's descriptor, checked to be
// the folder that was listed, listed with getdents64, and each of its entries gets one statx
// relative to that descriptor (birth time in the same call). Worker threads list folders
// ahead of the caller, the one the caller needs soonest first, while the caller hands the
// entries out depth first in one fixed order, so what a consumer counts never depends on
// thread timing.
//
// No step costs more for a deeper folder: a folder gets what it needs from its parent (its
// path, its place in the order of reading), folders met before are looked up by identity,
// and a folder whose parent's descriptor was not kept is reached from the last folder its
// thread read, not from the root.
#include "NorvoCore/Platform/TreeWalk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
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

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
    std::string name;   // below the parent; the whole root path for the root
    std::string path;   // until it is listed, its whole path when the walk asks about paths and
                        // the system could take it (shorter than PATH_MAX); else empty
    uint64_t inode = 0;  // on the walk's device, as listed
    std::size_t depth = 0;

    // Its place among the folders queued or being read ahead, in depth-first order.
    Folder* earlier = nullptr;
    Folder* later = nullptr;
    bool ordered = false;

    State state = State::waiting;
    bool discarded = false;
    bool keptOut = false;    // never read ahead: the consumer will be asked to skip it
    bool counted = false;    // read ahead and not yet taken
    bool openTried = false;  // the parent's descriptor is no longer needed for this one
    bool changed = false;    // its name led to another folder than the one listed
    std::size_t index = 0;   // among the parent's subfolders
    int fd = -1;
    int error = 0;  // why it could not be opened
    std::vector<Child> children;
    std::vector<std::unique_ptr<Folder>> subfolders;
    std::atomic<int> unopened{0};  // subfolders that still need this one's descriptor
};

// One thread's way to folders whose own descriptor was not kept: a descriptor of the last
// such folder it reached, and the identities of the folders from the root down to it.
struct Cursor {
    int fd = -1;
    std::vector<uint64_t> inodes;
    std::vector<const Folder*> way;  // reused: the folders still to go down through

    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() { reset(); }

    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        inodes.clear();
    }
};

// The inodes of folders met by one walk (all on one device): one open-addressed table, so a
// walk over a million folders keeps them in one allocation and lets them go in one.
class InodeSet {
public:
    bool contains(uint64_t inode) const {
        if (inode == 0) return hasZero_;
        if (slots_.empty()) return false;
        for (std::size_t at = slotOf(inode);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == inode) return true;
            if (slots_[at] == 0) return false;
        }
    }

    void insert(uint64_t inode) {
        if (inode == 0) {
            hasZero_ = true;
            return;
        }
        if (2 * (count_ + 1) > slots_.size()) grow();
        for (std::size_t at = slotOf(inode);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == inode) return;
            if (slots_[at] == 0) {
                slots_[at] = inode;
                ++count_;
                return;
            }
        }
    }

private:
    // The high bits of a multiplicative hash: inodes often come in runs.
    std::size_t slotOf(uint64_t inode) const { return static_cast<std::size_t>((inode * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }

    void grow() {
        std::vector<uint64_t> old = std::move(slots_);
        bits_ = std::max(bits_ + 1, 6);
        slots_.assign(std::size_t{1} << bits_, 0);
        count_ = 0;
        for (const uint64_t inode : old)
            if (inode != 0) insert(inode);
    }

    std::vector<uint64_t> slots_;  // 0: free
    std::size_t count_ = 0;
    int bits_ = 0;
    bool hasZero_ = false;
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

// Frees a tree of folders one at a time, closing what they kept open: a tree as deep as a
// walk can go would take the stack of a recursive destruction.
void dismantle(std::vector<std::unique_ptr<Folder>>&& folders) {
    std::vector<std::unique_ptr<Folder>> pending = std::move(folders);
    while (!pending.empty()) {
        std::unique_ptr<Folder> folder = std::move(pending.back());
        pending.pop_back();
        if (!folder) continue;
        closeQuietly(folder->fd);
        for (auto& sub : folder->subfolders) pending.push_back(std::move(sub));
    }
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
        ending_.store(true);
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
        std::vector<std::unique_ptr<Folder>> rest;
        rest.push_back(std::move(root_));
        dismantle(std::move(rest));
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
                if (sub && entered_.contains(sub->inode)) {
                    // Entered before in this walk: one of its own ancestors, or the same folder
                    // met again (through a bind mount, or renamed while the walk went on).
                    entry_.kind = EntryKind::cycle;
                    discard(*sub);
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
        if (keepOut_ && rootPath_.size() < PATH_MAX) root_->path = rootPath_;
        root_->inode = entry_.status->inode;
        pending_ = root_.get();
        pendingStatus_ = *entry_.status;
    }

    // The step after a folder's way in: its way out, its unreadable or changed mark, or its
    // first entry. The entry still holds the folder's path and depth.
    const Entry* enter() {
        Folder* folder = pending_;
        pending_ = nullptr;
        entering_ = false;
        entry_.status = pendingStatus_;
        entry_.error = 0;
        if (pendingSkip_ || pendingStatus_.device != rootDevice_ || !folder) {
            if (folder) discard(*folder);
            entry_.kind = EntryKind::folderOut;
            return &entry_;
        }
        take(*folder);
        if (folder->changed) {
            // Not the folder that was listed: entered under neither name, as the system walk
            // reports a folder it cannot safely go into.
            entry_.kind = EntryKind::error;
            entry_.error = ENOENT;
            release(*folder);
            return &entry_;
        }
        if (folder->error != 0) {
            entry_.kind = EntryKind::unreadableFolder;
            entry_.error = folder->error;
            release(*folder);
            return &entry_;
        }
        entered_.insert(folder->inode);
        if (folder->children.empty()) {
            entry_.kind = EntryKind::folderOut;
            release(*folder);
            return &entry_;
        }
        Level level{folder, 0, entry_.depth, 0, pendingStatus_};
        // Children of a path ending in "/" get no second one.
        level.pathLength = entry_.path.size() + (entry_.path.empty() || entry_.path.back() != '/' ? 1 : 0);
        stack_.push_back(level);
        entry_.path.resize(level.pathLength, '/');
        return next();
    }

    // ---- Reading folders ----

    // Waits for a folder read ahead, or reads it on this thread.
    void take(Folder& folder) {
        std::unique_lock guard(lock_);
        settled_.wait(guard, [&] { return folder.state != Folder::State::reading; });
        if (folder.state == Folder::State::done) {
            uncount(folder);
            return;
        }
        if (folder.state == Folder::State::queued) {
            unorder(folder);
            --queued_;
        }
        folder.state = Folder::State::reading;
        guard.unlock();
        read(folder, cursor_);
        guard.lock();
        finish(folder, false);
    }

    void work() {
        Cursor cursor;
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return stopping_ || (queued_ > 0 && ahead_ + reading_ < aheadLimit); });
            if (stopping_) return;
            // The first queued one in the order; before it lie only the few being read.
            Folder* folder = firstOrdered_;
            while (folder->state != Folder::State::queued) folder = folder->later;
            folder->state = Folder::State::reading;
            --queued_;
            ++reading_;
            guard.unlock();
            read(*folder, cursor);
            guard.lock();
            --reading_;
            folder->counted = true;
            ++ahead_;
            finish(*folder, true);
            settled_.notify_one();  // the consumer may wait for this one
        }
    }

    // Under the lock: a folder's listing is done. Its subfolders become work for the readers
    // and take its place in the order: depth first, a folder's subfolders come right after
    // it. Subfolders whose identity was read already (the folder itself or one above it,
    // met again) are left for the consumer to judge. A reader that finished the folder goes
    // on with the next one itself, so down a chain of single folders no thread is woken.
    void finish(Folder& folder, bool byReader) {
        folder.state = Folder::State::done;
        if (folder.error == 0 && !folder.changed) read_.insert(folder.inode);
        Folder* after = folder.ordered ? &folder : nullptr;  // null: the consumer is there, so first
        int added = 0;
        if (!workers_.empty() && !stopping_ && !folder.discarded) {
            for (auto& sub : folder.subfolders) {
                if (sub->state != Folder::State::waiting || sub->keptOut || read_.contains(sub->inode)) continue;
                sub->state = Folder::State::queued;
                ++queued_;
                order(*sub, after);
                after = sub.get();
                ++added;
            }
        }
        if (folder.ordered) unorder(folder);
        if (added > (byReader ? 1 : 0)) wake_.notify_all();
    }

    // Under the lock: puts a folder into the order right after `after`, or first.
    void order(Folder& folder, Folder* after) {
        folder.earlier = after;
        folder.later = after ? after->later : firstOrdered_;
        if (folder.later) folder.later->earlier = &folder;
        if (after) after->later = &folder;
        else firstOrdered_ = &folder;
        folder.ordered = true;
    }

    void unorder(Folder& folder) {
        if (folder.earlier) folder.earlier->later = folder.later;
        else firstOrdered_ = folder.later;
        if (folder.later) folder.later->earlier = folder.earlier;
        folder.earlier = folder.later = nullptr;
        folder.ordered = false;
    }

    // Opens, checks, lists and takes the status of everything in one folder. Runs without the
    // lock: only this thread touches the folder until it is marked done.
    void read(Folder& folder, Cursor& cursor) {
        int fd = -1;
        if (!folder.parent) {
            fd = ::openat(AT_FDCWD, rootPath_.c_str(), folderFlags);
        } else {
            int base = folder.parent->fd;
            bool changed = false;
            if (base < 0) base = reach(*folder.parent, cursor, changed);
            if (base >= 0) fd = ::openat(base, folder.name.c_str(), folderFlags);
            const int error = errno;
            openTried(folder);
            if (changed) {
                folder.changed = true;
                return;
            }
            errno = error;
        }
        if (fd < 0) {
            folder.error = errno != 0 ? errno : EACCES;
            return;
        }
        // A name opened now may lead elsewhere than when it was listed (renamed or exchanged
        // meanwhile): only the folder listed is read, so none is read under two names.
        if (!isListed(fd, folder.inode)) {
            ::close(fd);
            folder.changed = true;
            return;
        }
        list(folder, fd);
        std::string().swap(folder.path);  // its subfolders have theirs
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

    bool isListed(int fd, uint64_t inode) const {
        struct stat info {};
        return ::fstat(fd, &info) == 0 && info.st_dev == rootDevice_ && info.st_ino == inode;
    }

    void list(Folder& folder, int fd) {
        alignas(8) char buffer[32768];
        for (;;) {
            // A walk that is ending lets a long listing go.
            if (ending_.load(std::memory_order_relaxed)) break;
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

    // A folder below this one on this file system, which may be read ahead unless the
    // consumer keeps out of it. Its path is its parent's and its name.
    void addSubfolder(Folder& folder, Child& child) {
        const Status& status = *child.status;
        if (status.device != rootDevice_) return;
        auto sub = std::make_unique<Folder>();
        sub->parent = &folder;
        sub->name = child.name;
        sub->inode = status.inode;
        sub->depth = folder.depth + 1;
        if (keepOut_ && !folder.path.empty()) {
            const bool slash = folder.path.back() != '/';
            if (folder.path.size() + (slash ? 1 : 0) + child.name.size() < PATH_MAX) {
                sub->path.reserve(folder.path.size() + 1 + child.name.size());
                sub->path = folder.path;
                if (slash) sub->path += '/';
                sub->path += child.name;
                // Only a folder that will be entered is read ahead of the consumer.
                sub->keptOut = keepOut_(sub->path);
            }
        }
        sub->index = folder.subfolders.size();
        child.folder = static_cast<int>(folder.subfolders.size());
        folder.subfolders.push_back(std::move(sub));
    }

    // A descriptor of `target` (owned by the cursor), reached from where the cursor is: up by
    // "..", down by name, every step checked to be the folder listed there; from the root
    // when the way up fails. Threads read folders nearly in depth-first order, so the steps
    // add up to a few per folder whatever the depth. -1 when it cannot be reached: errno says
    // why, or `changed` that a folder on the way is no longer the one listed.
    int reach(const Folder& target, Cursor& cursor, bool& changed) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto& way = cursor.way;
            way.clear();
            const Folder* at = &target;
            while (at && at->depth >= cursor.inodes.size()) {
                way.push_back(at);
                at = at->parent;
            }
            while (at && at->inode != cursor.inodes[at->depth]) {
                way.push_back(at);
                at = at->parent;
            }
            const std::size_t common = at ? at->depth + 1 : 0;
            bool lost = false;
            if (common == 0) cursor.reset();
            while (cursor.inodes.size() > common) {
                cursor.inodes.pop_back();
                const int up = ::openat(cursor.fd, "..", folderFlags);
                ::close(cursor.fd);
                cursor.fd = up;
                if (up < 0 || !isListed(up, cursor.inodes.back())) {
                    lost = true;
                    break;
                }
            }
            if (lost) {
                cursor.reset();
                continue;
            }
            for (auto step = way.rbegin(); step != way.rend(); ++step) {
                const Folder& folder = **step;
                const int down = folder.parent ? ::openat(cursor.fd, folder.name.c_str(), folderFlags)
                                               : ::openat(AT_FDCWD, rootPath_.c_str(), folderFlags);
                if (down < 0 || !isListed(down, folder.inode)) {
                    const int error = errno;
                    changed = down >= 0;
                    closeQuietly(down);
                    cursor.reset();
                    errno = error;
                    return -1;
                }
                closeQuietly(cursor.fd);
                cursor.fd = down;
                cursor.inodes.push_back(folder.inode);
            }
            return cursor.fd;
        }
        errno = ENOENT;
        changed = true;
        return -1;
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

    // Goes as deep as the folders read ahead below it, which the read-ahead window bounds.
    void discardLocked(Folder& folder, std::unique_lock<std::mutex>& guard) {
        folder.discarded = true;
        if (folder.state == Folder::State::queued) {
            unorder(folder);
            --queued_;
            folder.state = Folder::State::waiting;
        }
        settled_.wait(guard, [&] { return folder.state != Folder::State::reading; });
        if (folder.state == Folder::State::done) {
            uncount(folder);
            for (auto& sub : folder.subfolders) discardLocked(*sub, guard);
        }
        openTried(folder);
        closeListing(folder);
    }

    // Under the lock: a folder read ahead leaves the read-ahead window; readers it held back go on.
    void uncount(Folder& folder) {
        if (!folder.counted) return;
        folder.counted = false;
        const bool wasFull = ahead_ + reading_ >= aheadLimit;
        --ahead_;
        if (wasFull) wake_.notify_all();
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
        dismantle(std::move(folder.subfolders));
        if (folder.parent)
            folder.parent->subfolders[folder.index].reset();
        else
            root_.reset();
    }

    static constexpr int aheadLimit = 256;

    const std::string rootPath_;
    const KeepOut keepOut_;
    uint64_t rootDevice_ = 0;
    int keptLimit_ = 64;
    std::atomic<int> kept_{0};
    std::atomic<bool> ending_{false};

    std::unique_ptr<Folder> root_;
    std::vector<Level> stack_;
    Entry entry_;
    bool first_ = false;
    bool entering_ = false;      // a folder's way in was handed out last
    Folder* pending_ = nullptr;  // its listing; null when it is not to be entered
    Status pendingStatus_;
    bool pendingSkip_ = false;
    InodeSet entered_;  // the folders the consumer went into
    Cursor cursor_;                         // the consumer's, for the folders it reads itself

    std::mutex lock_;
    std::condition_variable wake_;     // readers: work to do, or the walk ends
    std::condition_variable settled_;  // the consumer: a folder read ahead is done
    Folder* firstOrdered_ = nullptr;  // the order of folders queued or being read ahead
    int queued_ = 0;
    InodeSet read_;  // the folders listed so far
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
