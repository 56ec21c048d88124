// Moving a home folder to another disk behind a symbolic link, and bringing it back. Nothing
// is deleted before a verified copy exists, every step on the home goes through `PathGuard`,
// and a move counts as done only once its record is stored: the record is the only way back.
#pragma once
#include "NorvoCore/Cleanup/RelocationCandidates.hpp"
#include "NorvoCore/Cleanup/RelocationMechanics.hpp"
#include "NorvoCore/Cleanup/RelocationRecords.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo::Relocation {

// The home folder as `home` gives it, standardised, and with its links resolved when that
// differs: the folders a moved folder's source may lie in, and the roots of guarded steps.
std::vector<std::string> homeFolders();

// Moves the folder at `source` (inside `home`, its links resolved) to the volume `to` or
// under `destinationRoot` (a root wins; a taken name there gets " 2", " 3" …; a root not there
// yet is made, from the volume's mount point when it lies on the volume, else from the nearest
// folder above it that is there), leaves a link in its place, records it (with the root, when
// one was given, and the identities of the copy and of the folder the way back walks to it
// from) and logs "moved" (unless KESTU_RELOCATIONS_FILE is present). Refused while
// any program uses the folder, or when that cannot be told.
// `host` is not asked by a move; it keeps the two operations' parameters alike.
std::expected<Record, Failure> move(const std::string& id, const std::string& title, const std::string& source,
                                    const std::optional<Disk>& to, const std::optional<std::string>& destinationRoot,
                                    bool regrows, const std::string& actor, const std::string& home,
                                    const Measurer& measure = DiskReport::measurer(),
                                    SystemHost& host = SystemHost::live(),
                                    const Clock& clock = SystemClock::shared(),
                                    const std::filesystem::path& store = NorvoStore::root());

// Brings the folder of `record` back from the disk to its source, removes the disk copy and
// the record, and logs "moved_back" (unless KESTU_RELOCATIONS_FILE is present). A record that
// does not describe what stands on disk is refused before anything changes: the source must be
// the link to the copy, nothing, or the upkeep's own stand-in, and the copy must lie where the
// move put it, reached from "/" through no link at all (a mount point on the way to the disk is
// entered, none below the destination root or the disk's per-computer folder). Where the path
// holds a link, the folders reached through it are taken only when they are the very ones the
// record names (`Record::rootIdentity`, `Record::copyIdentity`); a record without them is then
// refused. Refused like the move while the folders are in use or that cannot be told. The
// copy is put beside the source under the first free ".norvo-back" name (" 2", " 3" …), and
// takes the source's place only while what stands there is what was seen at the start; anything
// else stays, with the copy beside it, and the refusal names the copy.
std::expected<void, Failure> restore(const Record& record, const std::string& actor,
                                     const Measurer& measure = DiskReport::measurer(),
                                     SystemHost& host = SystemHost::live(),
                                     const Clock& clock = SystemClock::shared(),
                                     const std::filesystem::path& store = NorvoStore::root());

}  // namespace norvo::Relocation
