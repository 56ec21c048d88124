#include "KestuNorvoFanHelper/PeerCheck.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace norvo {
namespace {

std::vector<std::string> split(const char* text, char separator) {
    std::vector<std::string> parts;
    if (!text) return parts;
    std::string part;
    for (const char* c = text;; ++c) {
        if (*c == separator || *c == '\0') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (*c == '\0') break;
        } else {
            part.push_back(*c);
        }
    }
    return parts;
}

bool isSet(const char* text) { return text && *text; }

}  // namespace

PeerCheck::PeerCheck(std::vector<std::string> executables, std::vector<uint32_t> uids, bool configured,
                     uint32_t ownUid, Processes processes)
    : executables_(std::move(executables)),
      uids_(std::move(uids)),
      configured_(configured),
      ownUid_(ownUid),
      processes_(std::move(processes)) {}

PeerCheck::Processes PeerCheck::live() {
    return {[](int32_t pid) -> std::optional<uint64_t> {
                const auto stat = ProcFS::readStat(pid);
                if (!stat) return std::nullopt;
                return stat->startTicks;
            },
            [](int32_t pid) { return ProcFS::executablePath(pid); }};
}

PeerCheck PeerCheck::fromEnvironment() {
    const char* exe = std::getenv("KSTNORVO_HELPER_CLIENT_EXE");
    const char* uidText = std::getenv("KSTNORVO_HELPER_CLIENT_UIDS");
    std::vector<std::string> executables;
    // The kernel reports the resolved path, so links in the configured paths are resolved too.
    for (const auto& path : split(exe, ':')) {
        std::error_code error;
        const auto resolved = std::filesystem::weakly_canonical(path, error);
        executables.push_back(error ? path : resolved.string());
    }
    std::vector<uint32_t> uids;
    for (const auto& item : split(uidText, ',')) {
        uint32_t uid = 0;
        const auto result = std::from_chars(item.data(), item.data() + item.size(), uid);
        if (result.ec == std::errc{} && result.ptr == item.data() + item.size()) uids.push_back(uid);
    }
    // A variable that is set narrows the peers even when nothing in it could be read.
    return PeerCheck(std::move(executables), std::move(uids), isSet(exe) || isSet(uidText), ::geteuid());
}

std::optional<std::string> PeerCheck::refusal(const LocalSocket::PeerCredentials& peer) const {
    if (!configured_) {
        if (peer.uid == ownUid_) return std::nullopt;
        return "not the helper's own user";
    }
    if (std::find(uids_.begin(), uids_.end(), peer.uid) != uids_.end()) return std::nullopt;
    if (executables_.empty()) return "user not allowed";
    if (peer.pid <= 0) return "process unknown";
    const auto before = processes_.startTicks(peer.pid);
    const auto executable = processes_.executable(peer.pid);
    const auto after = processes_.startTicks(peer.pid);
    if (!before || !executable) return "executable unreadable";
    if (before != after) return "process changed during the check";
    if (std::find(executables_.begin(), executables_.end(), *executable) == executables_.end())
        return "executable not trusted";
    return std::nullopt;
}

std::string PeerCheck::describe(const LocalSocket::PeerCredentials& peer) const {
    auto executable = peer.pid > 0 ? processes_.executable(peer.pid) : std::nullopt;
    // The peer names its own file: a line break in the name must not forge a log line.
    if (executable)
        std::replace_if(executable->begin(), executable->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return "uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + ", executable " +
           executable.value_or("unknown");
}

}  // namespace norvo
