#include "NorvoCore/Workload/RemoteTooBig.hpp"

#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Workload/RemoteRun.hpp"

#include <map>
#include <mutex>

namespace norvo::RemoteTooBig {

namespace {

using Findings = std::map<std::string, Date>;

std::mutex& fileLock() {
    static std::mutex lock;
    return lock;
}

// The plain coder: dates as seconds since 2001, compact.
const Coder& coder() {
    static const Coder plain{DateForm::secondsSince2001, {}};
    return plain;
}

// The findings younger than `keep`; a missing or undecodable file holds none.
Findings current(const std::filesystem::path& file, Date now) {
    Findings findings;
    if (const auto bytes = readFile(file))
        if (auto decoded = coder().decode<Findings>(*bytes)) findings = std::move(*decoded);
    std::erase_if(findings, [&](const auto& finding) { return !(now.since(finding.second) < keep); });
    return findings;
}

}  // namespace

std::filesystem::path url(const std::filesystem::path& store) { return store / "remote-too-big.json"; }

std::string key(std::string_view repoKey, std::string_view command) {
    std::string text;
    text.reserve(repoKey.size() + 1 + command.size());
    text.append(repoKey).append("\n").append(command);
    std::string hex;
    for (const auto& byte : RemoteRun::hexDigest(SHA256::hash(text))) hex += byte;
    return hex;
}

void remember(std::string_view repoKey, std::string_view command, Date now, const std::filesystem::path& store) {
    const std::lock_guard guard(fileLock());
    auto findings = current(url(store), now);
    findings[key(repoKey, command)] = now;
    makeFolders(store);
    if (const auto bytes = coder().encode(findings)) writeFileAtomically(url(store), *bytes);
}

std::optional<Date> since(std::string_view repoKey, std::string_view command, Date now,
                          const std::filesystem::path& store) {
    const std::lock_guard guard(fileLock());
    const auto findings = current(url(store), now);
    const auto found = findings.find(key(repoKey, command));
    if (found == findings.end()) return std::nullopt;
    return found->second;
}

}  // namespace norvo::RemoteTooBig
