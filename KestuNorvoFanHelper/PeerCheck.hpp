// Who may talk to the helper: the socket stands in for a Mach service whose peers must
// meet the app's code-signing requirement, so without this check any local user could
// drive a root daemon. A peer passes when the executable of its process is one of the
// allowed paths ("KSTNORVO_HELPER_CLIENT_EXE", colon-separated) or its user id is one of
// the allowed ones ("KSTNORVO_HELPER_CLIENT_UIDS", comma-separated); with neither
// variable set, only the helper's own user passes.
#pragma once
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class PeerCheck final {
public:
    // What the check reads of the peer's process; live from /proc unless replaced.
    struct Processes {
        std::function<std::optional<uint64_t>(int32_t pid)> startTicks;
        std::function<std::optional<std::string>(int32_t pid)> executable;
    };

    PeerCheck(std::vector<std::string> executables, std::vector<uint32_t> uids, bool configured, uint32_t ownUid,
              Processes processes = live());
    static PeerCheck fromEnvironment();
    static Processes live();

    // Why a peer is refused; nothing when it passes. The executable is resolved from the
    // pid and counts only when the pid's start time is the same before and after, so that
    // a pid that changed hands is not mistaken for the peer.
    std::optional<std::string> refusal(const LocalSocket::PeerCredentials& peer) const;
    bool accepts(const LocalSocket::PeerCredentials& peer) const { return !refusal(peer); }

    // "uid <uid>, pid <pid>, executable <path>" (or "executable unknown"), for a log line.
    // The path is shown as it is, but for what could forge or disguise the line: each byte
    // of a control character (C0, DEL, C1), of a bidirectional override or isolate
    // (U+202A-U+202E, U+2066-U+2069) and each byte that is not UTF-8 as "\xHH" (lower-case
    // hex), and a backslash doubled.
    std::string describe(const LocalSocket::PeerCredentials& peer) const;

private:
    std::vector<std::string> executables_;
    std::vector<uint32_t> uids_;
    bool configured_;
    uint32_t ownUid_;
    Processes processes_;
};

}  // namespace norvo
