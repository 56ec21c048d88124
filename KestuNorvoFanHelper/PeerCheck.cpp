#include "KestuNorvoFanHelper/PeerCheck.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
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

// The length of the well-formed UTF-8 sequence at the start of `bytes` (no overlong form,
// no surrogate, nothing above U+10FFFF) and its code point; nothing when it is ill-formed.
std::optional<std::pair<std::size_t, char32_t>> utf8Sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return std::pair<std::size_t, char32_t>{1, lead};
    std::size_t length = 0;
    char32_t code = 0;
    // The range of the second byte narrows where the lead alone allows overlong forms,
    // surrogates or code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    return std::pair{length, code};
}

// Characters that would change how the line reads: controls (C0, DEL, C1, the CSI among
// them) and the overrides and isolates that reorder the text around them.
bool changesTheLine(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// The peer names its own file, so its name must neither forge a log line nor hide what it
// is: each byte of such a character, and each byte that is not UTF-8, is shown as "\xHH",
// and a backslash as "\\", so that the line reads back to the exact bytes.
std::string shownInALine(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto sequence = utf8Sequence(bytes);
        const std::size_t length = sequence ? sequence->first : 1;
        if (sequence && sequence->second == U'\\') {
            shown += "\\\\";
        } else if (sequence && !changesTheLine(sequence->second)) {
            shown += bytes.substr(0, length);
        } else {
            for (const char c : bytes.substr(0, length)) {
                const auto byte = static_cast<unsigned char>(c);
                shown += {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
            }
        }
        bytes.remove_prefix(length);
    }
    return shown;
}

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
    const auto executable = peer.pid > 0 ? processes_.executable(peer.pid) : std::nullopt;
    return "uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + ", executable " +
           (executable ? shownInALine(*executable) : "unknown");
}

}  // namespace norvo
