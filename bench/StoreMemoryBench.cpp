// How much memory reading one store file takes at its worst: files near the 64 MiB cap
// shaped to cost the most per byte, which any process of the user can write into the store.
// Each case reads its file once in a fresh child (this program started again), whose peak
// resident memory ("VmHWM") then counts only that read; it reports the growth of the peak
// over what the child held before ("peak_growth_MiB"), beside the file's size and the goal
// ("limit_MiB", 512): no store file up to the cap may raise the peak by more.
//
// - Queue/<shape>/cap: "queue.json" holding one array of 60 MiB of `{}`, `[]`, `0` or `""`
//   values, read by `JobQueue::load` (the tickets do not decode: the cost is the reading).
// - Queue/<shape>/largest: the longest such array that is still read (found by halving), and
//   the longest array of the smallest tickets that decode, whose records then count too.
// - Queue/written/largest: the longest queue of small tickets that the queue's writer stores
//   (found by halving; one ticket more is refused), read back whole by `JobQueue::load`: the
//   largest file of its own that the library reads.
// - UninstallInbox: 24 sparse files of 60 MiB named "*.json" in "uninstalls/pending" beside
//   one real request, listed by `NorvoStore::pendingUninstalls`, which must find the request.
// - AgentConfiguration: an "~/.claude.json" of 64 MiB of the agent's history with our server
//   registered after it, read by `Integration::status`, which must find the server.
#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Updates/Integration.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"

#include "bench/BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace norvo::bench {
namespace {

constexpr const char* childVariable = "NORVO_STORE_MEMORY_CHILD";  // "<reader> <store folder>"
constexpr std::size_t fileBytes = 60u << 20;
constexpr double limitMiB = 512;
constexpr int sparseFiles = 24;

// A figure of this process's "/proc/self/status", in KiB.
std::optional<double> statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1);
    return std::nullopt;
}

// The agent's places with the store folder as the home, and no program to look for.
Integration::Places agentPlaces(const std::filesystem::path& home) {
    auto places = Integration::Places::under(home.string());
    places.claudeCandidates.clear();
    places.loginShell.clear();
    return places;
}

// ---- The child: reads the store once and prints how far its peak rose, and what it found. ----

int readInChild(const std::string& request) {
    const auto blank = request.find(' ');
    if (blank == std::string::npos) return 2;
    const std::string reader = request.substr(0, blank);
    const std::filesystem::path store = request.substr(blank + 1);
    const auto before = statusKiB("VmRSS");
    std::size_t found = 0;
    if (reader == "queue") found = JobQueue::load(store).size();
    else if (reader == "uninstalls") found = NorvoStore::pendingUninstalls(store).size();
    else if (reader == "agent") found = Integration::status(agentPlaces(store)).claudeCodeMCP ? 1 : 0;
    else return 2;
    const auto peak = statusKiB("VmHWM");
    if (!before || !peak) return 3;
    std::printf("%.0f %zu\n", *peak - *before, found);
    std::fflush(stdout);
    return 0;
}

// Runs before main, so a child never reaches the benchmark's own start-up.
const bool childDone = [] {
    if (const char* request = std::getenv(childVariable)) std::_Exit(readInChild(request));
    return false;
}();

struct ChildRead {
    double growthMiB = 0;
    std::size_t found = 0;
    double seconds = 0;
    bool ran = false;
};

ChildRead readInFreshChild(const std::string& reader, const std::filesystem::path& store) {
    ChildRead result;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return result;
    const std::string variable = std::string(childVariable) + "=" + reader + " " + store.string();
    std::vector<char*> environment{const_cast<char*>(variable.c_str())};
    for (char** at = environ; *at; ++at) environment.push_back(*at);
    environment.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("StoreMemoryBench"), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    pid_t child = 0;
    const auto start = std::chrono::steady_clock::now();
    const int failed = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string output;
    char buffer[256];
    for (;;) {
        const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe[0]);
    if (failed != 0) return result;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double growthKiB = 0;
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 std::sscanf(output.c_str(), "%lf %zu", &growthKiB, &result.found) == 2;
    result.growthMiB = growthKiB / 1024;
    return result;
}

// Reads the store in a fresh child at each iteration; the last reading, or none (the benchmark
// skipped with `why`) when a child failed or found other than `expected`.
std::optional<ChildRead> measure(benchmark::State& state, const std::string& reader, const std::filesystem::path& store,
                                 std::optional<std::size_t> expected, const char* why) {
    ChildRead read;
    for (auto _ : state) {
        read = readInFreshChild(reader, store);
        if (!read.ran || (expected && read.found != *expected)) {
            state.SkipWithError(why);
            return std::nullopt;
        }
        state.SetIterationTime(read.seconds);
    }
    return read;
}

void report(benchmark::State& state, const ChildRead& read, double fileMiB) {
    state.counters["peak_growth_MiB"] = read.growthMiB;
    state.counters["file_MiB"] = fileMiB;
    state.counters["limit_MiB"] = limitMiB;
    state.counters["within_limit"] = read.growthMiB <= limitMiB ? 1 : 0;
}

// ---- The cases -----------------------------------------------------------------------------

// One JSON array of `count` `value`s.
std::string arrayOf(const std::string& value, std::size_t count) {
    std::string text = "[";
    text.reserve(count * (value.size() + 1) + 1);
    for (std::size_t index = 0; index < count; ++index) text += (index ? "," : "") + value;
    return text + "]";
}

// As many as fit in `fileBytes`.
std::size_t atTheCap(const std::string& value) { return (fileBytes - 2) / (value.size() + 1); }

// The longest array of `value`s that is read whole, found by halving.
std::size_t largestRead(const std::string& value) {
    std::size_t read = 0;
    std::size_t refused = atTheCap(value) + 1;
    while (refused - read > 1) {
        const std::size_t count = read + (refused - read) / 2;
        (parseJson(arrayOf(value, count)) ? read : refused) = count;
    }
    return read;
}

// The smallest ticket that decodes: its required fields, empty.
const std::string smallestTicket = R"({"cancelled":false,"created":0,"folder":"","forced":false,"holder":0,)"
                                   R"("id":"","label":"","seen":0,"state":"waiting"})";

void Queue(benchmark::State& state, const std::string& value, bool largest) {
    const Store store;
    const std::size_t count = largest ? largestRead(value) : atTheCap(value);
    const std::string text = arrayOf(value, count);
    if (!writeFileAtomically(JobQueue::queueURL(store.path()), text)) {
        state.SkipWithError("the queue could not be written");
        return;
    }
    const auto read = measure(state, "queue", store.path(), std::nullopt, "the child did not read the queue");
    if (!read) return;
    report(state, *read, static_cast<double>(text.size()) / (1 << 20));
    state.counters["values"] = static_cast<double>(count);
    state.counters["tickets"] = static_cast<double>(read->found);
}

// A ticket of the queue as an agent leaves it, numbered.
QueueTicket smallTicket(std::size_t number) {
    QueueTicket ticket;
    ticket.id = std::to_string(number);
    ticket.holder = 4242;
    ticket.label = "swift build";
    ticket.folder = "/home/ann/project";
    ticket.created = ticket.seen = Date::since1970(1'715'342'400);
    return ticket;
}

void WrittenQueue(benchmark::State& state) {
    const Store store;
    std::vector<QueueTicket> tickets;
    const auto storedWith = [&](std::size_t count) {
        return JobQueue::update(
            [&](std::vector<QueueTicket>& stored) {
                stored.clear();
                for (std::size_t number = 0; number < count; ++number) stored.push_back(smallTicket(number));
            },
            store.path());
    };
    std::size_t stored = 0, refused = 1u << 20;
    while (refused - stored > 1) {
        const std::size_t count = stored + (refused - stored) / 2;
        (storedWith(count) ? stored : refused) = count;
    }
    if (stored == 0 || !storedWith(stored)) {
        state.SkipWithError("no queue could be stored");
        return;
    }
    const auto read = measure(state, "queue", store.path(), stored, "the child did not read the whole queue");
    if (!read) return;
    report(state, *read, static_cast<double>(std::filesystem::file_size(JobQueue::queueURL(store.path()))) / (1 << 20));
    state.counters["tickets"] = static_cast<double>(read->found);
}

void AgentConfiguration(benchmark::State& state) {
    const Store store;
    std::string text = R"({"projects":{)";
    for (int project = 0; text.size() < fileBytes + (4u << 20); ++project)
        text += (project ? "," : "") + std::string(R"("/home/ann/p)") + std::to_string(project) +
                R"(":{"history":[{"display":")" + std::string(400, 'h') + R"(","pastedContents":{}}],"n":1})";
    text += R"(},"mcpServers":{"kestu-norvo":{"type":"stdio"}}})";
    if (!writeFileAtomically(agentPlaces(store.path()).claudeJSONURL, text)) {
        state.SkipWithError("the configuration could not be written");
        return;
    }
    const auto read = measure(state, "agent", store.path(), 1u, "the child did not find the server");
    if (!read) return;
    report(state, *read, static_cast<double>(text.size()) / (1 << 20));
}

void UninstallInbox(benchmark::State& state) {
    const Store store;
    const auto pending = store.path() / "uninstalls" / "pending";
    UninstallSuggestion real;
    real.id = "2B7E1A8C-3D4F-4A5B-9C6D-7E8F9A0B1C2D";
    real.created = Date::since1970(1'715'342'400);
    real.status = "pending";
    if (!NorvoStore::postUninstall(real, store.path())) {
        state.SkipWithError("the real request could not be posted");
        return;
    }
    for (int index = 0; index < sparseFiles; ++index) {
        const auto file = pending / ("sparse-" + std::to_string(index) + ".json");
        const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0 || ::ftruncate(descriptor, static_cast<off_t>(fileBytes)) != 0) {
            state.SkipWithError("a sparse file could not be made");
            return;
        }
        ::close(descriptor);
    }
    const auto read = measure(state, "uninstalls", store.path(), 1u, "the child did not find the one real request");
    if (!read) return;
    report(state, *read, static_cast<double>(fileBytes) / (1 << 20));
    state.counters["files"] = sparseFiles + 1;
}

const bool registered = [] {
    const std::vector<std::pair<std::string, std::string>> shapes{
        {"objects", "{}"}, {"arrays", "[]"}, {"numbers", "0"}, {"strings", "\"\""}, {"tickets", smallestTicket}};
    for (const bool largest : {false, true})
        for (const auto& [name, value] : shapes)
            benchmark::RegisterBenchmark(("Queue/" + name + (largest ? "/largest" : "/cap")).c_str(),
                                         [value, largest](benchmark::State& state) { Queue(state, value, largest); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Queue/written/largest", WrittenQueue)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AgentConfiguration", AgentConfiguration)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UninstallInbox", UninstallInbox)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace norvo::bench
