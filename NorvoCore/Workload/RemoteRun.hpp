// What the side that sends a command to another Mac needs before it sends: a refusal of
// commands that release, sign or install software, and the hexadecimal form of digests.
#pragma once
#include "NorvoCore/Foundation/SHA256.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvo::RemoteRun {

// The refusal text for a command (its words), or none when it may run remotely.
std::optional<std::string> refusal(const std::vector<std::string>& command);

// Each byte of the digest as two lower-case hexadecimal digits; callers join them
// without a separator into the 64-digit form.
std::vector<std::string> hexDigest(const SHA256::Digest& digest);

}  // namespace norvo::RemoteRun
