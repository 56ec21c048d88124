// Talks to the fan helper from the command line:
//   fanctl status | manual FAN RPM [SECONDS] | auto FAN | reset | heartbeat | limit PID MEGABYTES
// The socket is "KSTNORVO_HELPER_SOCKET", or the helper's default path. The helper keeps
// a fan manual only while a client stays connected and sends heartbeats: with SECONDS,
// "manual" holds its connection that long, then the fan goes back to automatic.
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Foundation/Clock.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace norvo;

namespace {

int usage() {
    std::fputs("usage: fanctl status | manual FAN RPM [SECONDS] | auto FAN | reset | heartbeat | limit PID MEGABYTES\n", stderr);
    return 2;
}

template <class Number>
bool parse(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

int fail(const std::string& text) {
    std::fprintf(stderr, "fanctl: %s\n", text.c_str());
    return 1;
}

int show(const std::expected<FanHelperClient::Answer, std::string>& answer) {
    if (!answer) return fail(answer.error());
    std::printf("%s %s\n", answer->success ? "ok" : "refused", answer->text.c_str());
    return answer->success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const std::set<std::string_view> commands = {"status", "manual", "auto", "reset", "heartbeat", "limit"};
    if (args.empty() || !commands.contains(args[0])) return usage();
    auto client = FanHelperClient::connect();
    if (!client) return fail(client.error());
    auto& helper = **client;
    const auto command = args[0];

    if (command == "status" && args.size() == 1) {
        const auto status = helper.status();
        if (!status) return fail(status.error());
        std::printf("%s\n", status->c_str());
        return 0;
    }
    if (command == "manual" && (args.size() == 3 || args.size() == 4)) {
        int64_t fan = 0;
        double rpm = 0, seconds = 0;
        if (!parse(args[1], fan) || !parse(args[2], rpm) || (args.size() == 4 && !parse(args[3], seconds)))
            return usage();
        const int result = show(helper.setFan(fan, "manual", rpm));
        if (result == 0 && seconds > 0) {
            helper.startHeartbeats(10);
            SystemClock::shared().sleep(seconds);
        }
        return result;
    }
    if (command == "auto" && args.size() == 2) {
        int64_t fan = 0;
        if (!parse(args[1], fan)) return usage();
        return show(helper.setFan(fan, "auto", 0));
    }
    if (command == "reset" && args.size() == 1) {
        const auto reset = helper.resetAll();
        if (!reset) return fail(reset.error());
        std::printf("%s\n", *reset ? "ok" : "not every fan went back to automatic");
        return *reset ? 0 : 1;
    }
    if (command == "heartbeat" && args.size() == 1) return helper.heartbeat() ? 0 : fail("heartbeat not sent");
    if (command == "limit" && args.size() == 3) {
        int32_t pid = 0;
        int64_t megabytes = 0;
        if (!parse(args[1], pid) || !parse(args[2], megabytes)) return usage();
        return show(helper.setMemoryLimit(pid, megabytes));
    }
    return usage();
}
