// What reading an inbox costs for each MiB of its files, as the files grow to the 64 MiB a store
// file may hold: each case lists a store's "uninstalls/pending" with `NorvoStore::pendingUninstalls`
// at three sizes of file, 8, 32 and 64 MiB, side by side in the same iteration, and reports the
// milliseconds per MiB at each ("ms_per_MiB_8", "_32", "_64") and the last to the first
// ("64_to_8"): a reader whose cost is in proportion to the files' size stays near 1. Beside it,
// `cat` of the same files ("cat_ms_per_MiB_64"), the least any reader pays, and what memory the
// system hands out afresh costs for each MiB once written ("fresh_memory_ms_per_MiB_64"): glibc
// serves every block over 32 MiB so, never from memory freed before, and a reader that returns
// strings of 64 MiB pays it for each of them where one of 8 MiB reuses what an earlier one freed.
//
// - Sparse: 8 files of zeros of each size beside one real request (what any process of the user
//   can leave in the inbox), none of which decodes.
// - Requests: 2 requests of each size, each a real one whose reason fills the file, which decode.
//   Most of their time is the JSON parser's, whose buffers for one string grow a character at
//   a time (and past 32 MiB into fresh memory each time they grow).
//
// Each case runs three times: the first reads the files into the system's cache.
#include "bench/BenchSupport.hpp"

#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"
#include "NorvoCore/Foundation/Files.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace norvo::bench {
namespace {

constexpr std::array<std::size_t, 3> sizesMiB{8, 32, 64};

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::filesystem::path pendingOf(const Store& store) { return store.path() / "uninstalls" / "pending"; }

UninstallSuggestion request(int number, std::size_t reasonBytes) {
    UninstallSuggestion real;
    char id[40];
    std::snprintf(id, sizeof id, "2B7E1A8C-3D4F-4A5B-9C6D-%012d", number);
    real.id = id;
    real.created = Date::since1970(1'715'342'400 + number);
    real.reason = std::string(reasonBytes, 'r');
    real.appPath = "/Applications/Example.app";
    real.appName = "Example";
    real.status = "pending";
    return real;
}

// `files` files of zeros of `bytes` each, and one real request.
bool makeSparse(const Store& store, std::size_t bytes, int files) {
    if (!NorvoStore::postUninstall(request(0, 16), store.path())) return false;
    for (int index = 0; index < files; ++index) {
        const auto file = pendingOf(store) / ("sparse-" + std::to_string(index) + ".json");
        const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool made = descriptor >= 0 && ::ftruncate(descriptor, static_cast<off_t>(bytes)) == 0;
        if (descriptor >= 0) ::close(descriptor);
        if (!made) return false;
    }
    return true;
}

// `files` requests whose files are `bytes` long each.
bool makeRequests(const Store& store, std::size_t bytes, int files) {
    const auto empty = NorvoStore::encoder().encode(request(1, 0));
    if (!empty || empty->size() >= bytes) return false;
    for (int number = 1; number <= files; ++number)
        if (!NorvoStore::postUninstall(request(number, bytes - empty->size()), store.path())) return false;
    return true;
}

// Milliseconds per MiB of a block of 64 MiB taken from the allocator, written whole and freed.
double freshMemoryPerMiB() {
    constexpr std::size_t bytes = std::size_t{64} << 20;
    constexpr int rounds = 4;
    const double seconds = secondsOf([] {
        for (int round = 0; round < rounds; ++round) {
            const auto block = std::make_unique_for_overwrite<char[]>(bytes);
            std::memset(block.get(), 'x' + round, bytes);
            benchmark::DoNotOptimize(block.get());
            benchmark::ClobberMemory();
        }
    });
    return seconds / (rounds * 64.0) * 1e3;
}

// `cat` of every file of the pending folder to the null device.
void catAll(const Store& store) {
    std::string line = "cat";
    for (const auto& entry : std::filesystem::directory_iterator(pendingOf(store)))
        line += " '" + entry.path().string() + "'";
    line += " > /dev/null";
    const int status = std::system(line.c_str());
    if (status != 0) std::abort();
}

void InboxRead(benchmark::State& state, const std::function<bool(const Store&, std::size_t, int)>& make, int files,
               std::size_t expected) {
    std::vector<std::unique_ptr<Store>> stores;
    for (const std::size_t mib : sizesMiB) {
        stores.push_back(std::make_unique<Store>());
        if (!make(*stores.back(), mib << 20, files)) {
            state.SkipWithError("the inbox could not be filled");
            return;
        }
    }
    std::array<double, sizesMiB.size()> seconds{};
    for (auto _ : state) {
        double total = 0;
        for (std::size_t size = 0; size < sizesMiB.size(); ++size) {
            std::size_t found = 0;
            const double taken = secondsOf([&] { found = NorvoStore::pendingUninstalls(stores[size]->path()).size(); });
            if (found != expected) {
                state.SkipWithError("the reader did not find every request");
                return;
            }
            seconds[size] += taken;
            total += taken;
        }
        state.SetIterationTime(total);
    }
    const double iterations = static_cast<double>(state.iterations());
    std::array<double, sizesMiB.size()> perMiB{};
    for (std::size_t size = 0; size < sizesMiB.size(); ++size) {
        perMiB[size] = seconds[size] / iterations / static_cast<double>(sizesMiB[size] * files) * 1e3;
        state.counters["ms_per_MiB_" + std::to_string(sizesMiB[size])] = perMiB[size];
    }
    state.counters["64_to_8"] = perMiB.back() / perMiB.front();
    state.counters["files"] = files;
    const double cat = secondsOf([&] { catAll(*stores.back()); });
    state.counters["cat_ms_per_MiB_64"] = cat / static_cast<double>(sizesMiB.back() * files) * 1e3;
    state.counters["fresh_memory_ms_per_MiB_64"] = freshMemoryPerMiB();
}

const bool registered = [] {
    benchmark::RegisterBenchmark("InboxRead/Sparse",
                                 [](benchmark::State& state) { InboxRead(state, makeSparse, 8, 1); })
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("InboxRead/Requests",
                                 [](benchmark::State& state) { InboxRead(state, makeRequests, 2, 2); })
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace norvo::bench
