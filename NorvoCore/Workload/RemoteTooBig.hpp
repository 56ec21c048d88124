// Remembers for three days that a remote run of a command in a repository was too big
// to send, in "remote-too-big.json" in the store folder: an object from the key (the
// SHA-256 of the repository key, a line feed and the command, so neither is stored in
// clear) to the date, in seconds since 2001. Both operations hold one lock of this
// process for their whole run; between processes the last atomic write wins.
//
// Every operation takes the store folder last, defaulting to `NorvoStore::root()`.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::RemoteTooBig {

// How long a finding is kept, in seconds.
inline constexpr double keep = 259200;

std::filesystem::path url(const std::filesystem::path& store = NorvoStore::root());

// The file's key of a repository key and a command: 64 lower-case hexadecimal digits.
std::string key(std::string_view repoKey, std::string_view command);

// Records that the pair was too big at `now`, dropping findings older than `keep`. A
// missing or damaged file counts as empty; failures to write are ignored.
void remember(std::string_view repoKey, std::string_view command, Date now,
              const std::filesystem::path& store = NorvoStore::root());

// The date the pair was last found too big, when less than `keep` before `now`.
std::optional<Date> since(std::string_view repoKey, std::string_view command, Date now,
                          const std::filesystem::path& store = NorvoStore::root());

}  // namespace norvo::RemoteTooBig
