// The records of home folders moved to another disk behind a symbolic link: one JSON file,
// "relocations.json" in the store folder unless KESTU_RELOCATIONS_FILE names another. The
// records are the only way back to a moved folder, so every change of them is one locked
// read-change-write, and a file that cannot be decoded is set aside, never written over.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Hashing.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvo::Relocation {

// Which folder the upkeep made to stand in for a moved one while its disk is away, so that a
// folder put there by anyone else is never taken for it. Its file handle names it for sure: the
// kernel never hands one folder's handle to another while the file system lives (ext4, xfs,
// btrfs and tmpfs put the inode's generation in it), whereas its inode number and birth time
// both come back for a folder made again at once at the same place (the birth time has only the
// file system's clock tick). Those two are kept beside the handle. The device number is left
// out, because some file systems number their volumes anew at every mount.
//
// Where the file system gives no handle, the upkeep makes no stand-in: the link stays as it is
// while the disk is away, as for a folder that does not regrow. An identity without a handle
// (records written before handles were kept) is taken as the stand-in only where its birth time
// is later than one tick of the file system's clock after the record's `date`; any other folder
// found there stays as it is.
//
// The same identity names the folders a move wrote to on the disk (`Record::copyIdentity`,
// `Record::rootIdentity`).
struct FolderIdentity {
    uint64_t inode = 0;
    int64_t born = 0;  // nanoseconds since 1970; 0 where the file system keeps no birth time
    // The file handle: its type in decimal, ":", and its bytes in hexadecimal.
    std::optional<std::string> handle;

    bool operator==(const FolderIdentity&) const = default;
    NORVO_CODING(FolderIdentity, inode, born, handle)
};
using StandIn = FolderIdentity;

// One moved folder. At most one record exists per `source`. The optional fields are left out
// of the file when absent, so records written without them read as before.
struct Record {
    std::string id;           // as a rule the id of a relocation target
    std::string title;        // the name shown to people
    std::string source;       // the folder's path in the home, where the link now stands
    std::string destination;  // the copy on the other disk, the link's target
    std::string volumeName;   // the disk's name, else the destination root, else empty
    int64_t bytes = 0;        // size at the move
    Date date;                // when the move finished, to the whole second in the file
    bool regrows = false;     // its program fills it again by itself (a cache)
    bool fallback = false;    // an empty real folder stands in while the disk is away
    // The root the move was given: the copy lies directly in it. The way back confines its
    // removal of the copy to it, whatever disk `volumeName` names.
    std::optional<std::string> destinationRoot;
    std::optional<StandIn> standIn;  // the folder the upkeep made, while `fallback` holds
    // The folders the move wrote to, as it held them open: the copy it made, and the folder the
    // way back walks to the copy from (the destination root it made or found, else the disk's
    // mount point). The way back reaches the copy through no link anywhere on its path; where
    // that path holds a link, it takes only these very folders. Records written before they were
    // kept have neither, and are taken only through no link.
    std::optional<FolderIdentity> copyIdentity;
    std::optional<FolderIdentity> rootIdentity;

    bool operator==(const Record&) const = default;
    NORVO_CODING(Record, id, title, source, destination, volumeName, bytes, date, regrows, fallback, destinationRoot,
                 standIn, copyIdentity, rootIdentity)
};

// The value of KESTU_RELOCATIONS_FILE when the environment holds it, an empty one too.
std::optional<std::string> recordsFileOverride();

// The override's path unchanged when present, else "relocations.json" in `store`. Worked
// out anew at every call.
std::filesystem::path recordsURL(const std::filesystem::path& store = NorvoStore::root());

// The lock file of the records: "relocations.lock" in `store`, or the override's path with
// ".lock" appended; nothing for an empty override, which stores nothing.
std::optional<std::filesystem::path> recordsLockURL(const std::filesystem::path& store = NorvoStore::root());

// The coder of the file: a pretty-printed array, keys sorted, "/" escaped, ISO 8601 dates
// with whole seconds and "Z" (a fraction is refused when reading).
const Coder& recordsCoder();

// The records as stored; empty when the file is missing, unreadable or undecodable (one
// record that lacks a key or holds a wrong type spoils the whole file). Takes no lock.
std::vector<Record> records(const std::filesystem::path& store = NorvoStore::root());

// Replaces every record with `list` (through `changeRecords`); true when it was stored.
// Creates the store folder even when the override names a file elsewhere, whose folder is
// never created.
bool saveRecords(const std::vector<Record>& list, const std::filesystem::path& store = NorvoStore::root(),
                 const Clock& clock = SystemClock::shared());

// The one way to change the records: takes an exclusive lock beside the file, reads the
// records, runs `body` on them and replaces the file atomically; true when the result was
// stored. Without the lock `body` does not run. A file that is there but cannot be read or
// decoded reaches `body` as no records and is set aside as
// "<file>.damaged-<seconds since 1970>" before it is written over. Not re-entrant: `body`
// must not change the records itself.
bool changeRecords(const std::function<void(std::vector<Record>&)>& body,
                   const std::filesystem::path& store = NorvoStore::root(), const Clock& clock = SystemClock::shared());

}  // namespace norvo::Relocation

NORVO_HASHABLE(norvo::Relocation::Record)
