// Talks to the fan helper from the command line:
//   fanctl status | manual FAN RPM [SECONDS] | auto FAN | reset | heartbeat | limit PID MEGABYTES
// The socket is "KSTNORVO_HELPER_SOCKET", or the helper's default path. The helper keeps
// a fan manual only while its client stays connected and sends heartbeats, so "manual"
// holds its connection: SECONDS long, or without SECONDS until it is interrupted.
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "examples/CommandLine.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace norvo;

namespace {

const examples::Usage usage{
    "fanctl",
    "usage: fanctl status | manual FAN RPM [SECONDS] | auto FAN | reset | heartbeat | limit PID MEGABYTES\n"
    "  status                    the helper's status JSON\n"
    "  manual FAN RPM [SECONDS]  fan FAN at RPM while held: SECONDS long, or without SECONDS until\n"
    "                            interrupted (Ctrl-C, SIGTERM, SIGHUP), sending heartbeats; the helper\n"
    "                            sets the fan back to automatic when the hold ends; SECONDS is a whole\n"
    "                            number from 1 to 86400\n"
    "  auto FAN                  fan FAN back to automatic\n"
    "  reset                     every fan back to automatic\n"
    "  heartbeat                 one heartbeat\n"
    "  limit PID MEGABYTES       a memory ceiling on a process of yours (0 lifts it)\n"
    "  --version                 fanctl's version\n"
    "The helper's socket is KSTNORVO_HELPER_SOCKET, or /run/com.plend.KestuNorvo.FanHelper.sock.\n"};

// A day: a longer hold is one without SECONDS, ended by hand.
constexpr int64_t longestHold = 86400;

// A request checked whole before anything is sent.
struct Request {
    std::string_view command;
    int64_t fan = 0;
    double rpm = 0;
    std::optional<int64_t> seconds;
    int32_t pid = 0;
    int64_t megabytes = 0;
};

// The request, or the reason the arguments are wrong.
std::expected<Request, std::string> parse(const std::vector<std::string_view>& args) {
    struct Shape {
        std::string_view command;
        std::size_t least, most;  // arguments after the command
        std::string_view form;
    };
    constexpr Shape shapes[] = {{"status", 0, 0, "no arguments"},  {"manual", 2, 3, "FAN RPM [SECONDS]"},
                                {"auto", 1, 1, "FAN"},             {"reset", 0, 0, "no arguments"},
                                {"heartbeat", 0, 0, "no arguments"}, {"limit", 2, 2, "PID MEGABYTES"}};
    if (args.empty()) return std::unexpected("no command");
    Request request;
    request.command = args[0];
    const Shape* shape = nullptr;
    for (const auto& candidate : shapes)
        if (candidate.command == request.command) shape = &candidate;
    if (!shape) return std::unexpected("unknown command \"" + std::string(args[0]) + "\"");
    const std::size_t given = args.size() - 1;
    if (given < shape->least || given > shape->most)
        return std::unexpected(std::string(request.command) + " takes " + std::string(shape->form) + ", not " +
                               std::to_string(given) + " argument(s)");

    using examples::number;
    using examples::quoted;
    if (request.command == "manual" || request.command == "auto") {
        const auto fan = number<int64_t>(args[1]);
        if (!fan || *fan < 0) return std::unexpected(quoted("FAN", args[1]) + " is not a fan number (0, 1, ...)");
        request.fan = *fan;
    }
    if (request.command == "manual") {
        const auto rpm = number<double>(args[2]);
        if (!rpm || *rpm < 0) return std::unexpected(quoted("RPM", args[2]) + " is not a speed in rpm");
        request.rpm = *rpm;
        if (args.size() == 4) {
            request.seconds = number<int64_t>(args[3]);
            if (!request.seconds || *request.seconds < 1 || *request.seconds > longestHold)
                return std::unexpected(quoted("SECONDS", args[3]) + " is not a whole number of seconds from 1 to " +
                                       std::to_string(longestHold));
        }
    }
    if (request.command == "limit") {
        const auto pid = number<int32_t>(args[1]);
        if (!pid || *pid <= 0) return std::unexpected(quoted("PID", args[1]) + " is not a process id");
        const auto megabytes = number<int64_t>(args[2]);
        if (!megabytes || *megabytes < 0)
            return std::unexpected(quoted("MEGABYTES", args[2]) + " is not a whole number of megabytes");
        request.pid = *pid;
        request.megabytes = *megabytes;
    }
    return request;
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

// Keeps the connection, and with it the manual fan, with a heartbeat every second, until
// `seconds` have passed (without them, until a signal comes). A heartbeat that cannot be
// sent means the helper went away and the fan is no longer held.
int hold(FanHelperClient& helper, std::optional<int64_t> seconds) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    // Taken as values from here on, so that the connection closes in order.
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    using clock = std::chrono::steady_clock;
    const auto end = seconds ? std::optional(clock::now() + std::chrono::seconds(*seconds)) : std::nullopt;
    for (;;) {
        auto wait = std::chrono::nanoseconds(std::chrono::seconds(1));
        if (end) {
            const auto left = *end - clock::now();
            if (left <= clock::duration::zero()) return 0;
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        }
        const timespec step{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
        if (::sigtimedwait(&stops, nullptr, &step) > 0) return 0;
        if (!helper.heartbeat()) return fail("the helper closed the connection: the fan is no longer held");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = examples::arguments(argc, argv);
    if (const auto status = examples::helpOrVersion(usage, args)) return *status;
    const auto request = parse(args);
    if (!request) return usage.wrong(request.error());

    auto client = FanHelperClient::connect();
    if (!client) return fail(client.error());
    auto& helper = **client;
    const auto command = request->command;

    if (command == "status") {
        const auto status = helper.status();
        if (!status) return fail(status.error());
        std::printf("%s\n", status->c_str());
        return 0;
    }
    if (command == "manual") {
        const int result = show(helper.setFan(request->fan, "manual", request->rpm));
        // Seen before the wait, also through a pipe or a file.
        std::fflush(stdout);
        return result == 0 ? hold(helper, request->seconds) : result;
    }
    if (command == "auto") return show(helper.setFan(request->fan, "auto", 0));
    if (command == "reset") {
        const auto reset = helper.resetAll();
        if (!reset) return fail(reset.error());
        std::printf("%s\n", *reset ? "ok" : "not every fan went back to automatic");
        return *reset ? 0 : 1;
    }
    if (command == "heartbeat") return helper.heartbeat() ? 0 : fail("heartbeat not sent");
    return show(helper.setMemoryLimit(request->pid, request->megabytes));
}
