// A walk over one folder's tree that hands out its entries one at a time, depth first,
// the way the system's file-hierarchy walker does with a physical walk that never changes
// the working directory and stays on the file system of the walked folder: a folder comes
// on the way in and, when it was entered or skipped, on the way out; links are never
// followed. Disk-usage scans take a factory of walks, so their tests can feed made-up
// entries and the system walk feeds real trees.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace norvo {

class TreeWalk {
public:
    enum class Kind {
        folderIn,          // a folder, before its entries
        folderOut,         // a folder, after its entries (also when empty, skipped or on another device)
        unreadableFolder,  // a folder that could not be read; it has no way out
        error,             // an entry the walk could not handle, such as a folder whose name led
                           // to another folder than the one listed (ENOENT); it has no way out
        file,              // a regular file
        link,              // a symbolic link
        danglingLink,      // a symbolic link to nothing (only when links are followed)
        other,             // anything else that is not a folder: a FIFO, socket or device
        cycle,             // a folder entered before in this walk: one of its own ancestors, or
                           // the same folder met again (a bind mount, a rename); not entered
        noStatus,          // an entry whose status could not be taken
        dot,               // "." or ".." (never handed out by the system walk)
    };

    struct Status {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t links = 0;
        int64_t blocks = 0;    // allocated 512-byte blocks
        int64_t modified = 0;  // seconds since 1970
        std::optional<int64_t> born;  // seconds since 1970, when the file system keeps it
        bool regular = false;

        bool operator==(const Status&) const = default;
    };

    struct Entry {
        std::string path;  // the walked folder's path as given, then "/" and the names below it
        int depth = 0;     // 0 for the walked folder itself
        Kind kind = Kind::noStatus;
        std::optional<Status> status;
        int error = 0;  // the errno of an unreadable folder, an error or a missing status

        bool operator==(const Entry&) const = default;
    };

    virtual ~TreeWalk() = default;
    // The next entry, valid until the next call; null when the walk has ended.
    virtual const Entry* next() = 0;
    // Do not enter the folder that `next` just handed out on its way in: its way out comes next.
    virtual void skip() = 0;

    // Folders a walk will be asked to skip, so that it does not read them ahead of time. It is
    // asked about paths the system could take (shorter than PATH_MAX); a deeper folder may be
    // read ahead, and is still skipped when the consumer says so.
    using KeepOut = std::function<bool(const std::string& path)>;
    // A walk over `root`; null when no walk can be started there.
    using Factory = std::function<std::unique_ptr<TreeWalk>(const std::string& root, const KeepOut& keepOut)>;

    // The system walk. Up to `readers` threads read folders and take the status of their
    // entries ahead of the caller (0: all on the caller's thread); entries still come in
    // one fixed order. Each folder is entered at most once, and only when the name it was
    // listed under still leads to it. A folder costs the same at any depth. Its threads and
    // descriptors end with it.
    static std::unique_ptr<TreeWalk> system(const std::string& root, const KeepOut& keepOut = {}, int readers = 4);
    static Factory systemFactory(int readers = 4);
};

}  // namespace norvo
