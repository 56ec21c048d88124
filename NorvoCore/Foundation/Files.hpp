// Whole-file reads and atomic whole-file replacement.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& file);

// Replaces the whole file in one step: the bytes go to a uniquely named temporary file
// in the same folder, which is then renamed over the destination. Readers see the old
// or the new content, never a mixture. On failure the old file stays and no temporary
// file is left behind. New files get `mode`.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0644);

// Creates the folder and every missing parent, each new one with `mode` (0700 by default:
// the store holds command lines of the owner's processes). True when the folder exists.
bool makeFolders(const std::filesystem::path& folder, unsigned mode = 0700);

}  // namespace norvo
