// Keeping moved folders usable while their disk comes and goes: a folder that fills itself
// again gets an empty real folder in place of its dangling link while the disk is away, and
// its link back once the disk returns. One call is one pass; callers choose when to call.
#pragma once
#include "NorvoCore/Cleanup/RelocationRecords.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvo::Relocation {

// One pass over the records: returns, as read at the start, the records whose destination is
// not there. Changes go through `PathGuard` within the home, are logged as "move_fallback"
// and "move_linked" (unless KESTU_RELOCATIONS_FILE is present) and are stored as changes of
// `fallback` and `standIn` only, by source, on the records as they are when saving. A stand-in
// is replaced by the link only when it is the folder the upkeep made and nobody is known to
// use it; a real folder it did not make stays, and the record stops saying one stands in
// (logged once as "move_kept" with the folder's path). Nothing is thrown.
std::vector<Record> watch(const std::string& actor, const Clock& clock = SystemClock::shared(),
                          const std::filesystem::path& store = NorvoStore::root());

}  // namespace norvo::Relocation
