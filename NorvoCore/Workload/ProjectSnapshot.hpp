// A project folder described for a remote run: which of the caller's candidate paths
// may be sent, a manifest of size, mode and SHA-256 digest per file, the differences
// between two manifests and the size limits of a snapshot. Nothing here sends anything;
// the caller lists the candidates, supplies the link targets and transfers the files.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::Snapshot {

struct ManifestEntry {
    std::string path{};  // relative to the project root, "/" between components
    int64_t size = 0;    // bytes; for a link, the length of its target text
    uint16_t mode = 0;   // permission bits; a link's type bits with rwxr-xr-x
    std::string sha256{};  // of the content, or of a link's target text

    friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
    NORVO_CODING(ManifestEntry, path, size, mode, sha256)
};

inline constexpr int64_t maxFiles = 20000;      // most files in one snapshot
inline constexpr int64_t maxBytes = 500000000;  // largest file, and largest total
inline constexpr uint16_t linkMode = 0xA000;    // the type bits of a symbolic link

struct Selection {
    std::vector<std::string> files{};    // to send, in the listed order
    std::vector<std::string> skipped{};  // refused, in the listed order
};

// The target text of the link at a relative path, or none when it is not a link.
using LinkTarget = std::function<std::optional<std::string>(const std::string&)>;

// Sorts each listed path into `files` or `skipped`. Refused: paths that are not safe
// relative paths, lie in a version-control, dependency or build folder, name a
// credential, or are links that lead outside the root. Touches no file: the root and
// the link targets are resolved as texts.
Selection select(std::string_view root, const std::vector<std::string>& listed, const LinkTarget& symlinkTarget);

// Not empty, not absolute, no NUL and no ".." component.
bool validRelativePath(std::string_view path);

// One entry per path, in order; links are described, not followed. Every path must be a
// safe relative path that stays beneath the root, also through linked folders. Fails
// with the first file's error, and then gives no entries at all.
std::expected<std::vector<ManifestEntry>, std::string> manifest(std::string_view root,
                                                                const std::vector<std::string>& files);

// The paths of the new manifest that the other side lacks or holds with another size or
// digest (a change of mode alone travels with the next content change).
std::vector<std::string> need(const std::vector<ManifestEntry>& newManifest,
                              const std::vector<ManifestEntry>& oldManifest);

// The paths of the old manifest that the new one no longer has, once per occurrence.
std::vector<std::string> removed(const std::vector<ManifestEntry>& newManifest,
                                 const std::vector<ManifestEntry>& oldManifest);

// The first limit the manifest breaks, as a text for people, or none.
std::optional<std::string> limitsExceeded(const std::vector<ManifestEntry>& entries);

bool isLink(const ManifestEntry& entry);

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace norvo::Snapshot
