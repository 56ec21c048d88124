// The manifest of a project for a remote run against what a user would run instead,
// `sha256sum` over the same files, side by side in the same run: a temporary tree of
// about 400 MB (four files of 80 MB and 2000 of 40 KB in 20 folders), read from the page
// cache by both (one untimed pass first). Reports each one's throughput in MB/s and the
// manifest's share of sha256sum's throughput.
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"
#include "NorvoCore/Workload/ProjectSnapshot.hpp"

#include "bench/BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using norvo::bench::Store;

struct Tree {
    Store folder;
    std::vector<std::string> files;     // relative to the folder
    std::vector<std::string> absolute;  // for sha256sum
    uint64_t bytes = 0;

    Tree() {
        std::vector<char> block(1 << 20);
        uint64_t seed = 0x9E3779B97F4A7C15;
        for (auto& byte : block) {  // incompressible enough, cheap to make
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            byte = static_cast<char>(seed);
        }
        const auto add = [&](const std::string& path, std::size_t size) {
            std::filesystem::create_directories((folder.path() / path).parent_path());
            std::ofstream out(folder.path() / path, std::ios::binary);
            for (std::size_t written = 0; written < size; written += block.size()) {
                const std::size_t count = std::min(block.size(), size - written);
                block[written % 997] ^= 1;  // no two files alike
                out.write(block.data(), static_cast<std::streamsize>(count));
            }
            files.push_back(path);
            absolute.push_back((folder.path() / path).string());
            bytes += size;
        };
        for (int index = 0; index < 4; ++index) add("large/model-" + std::to_string(index) + ".bin", 80u << 20);
        for (int index = 0; index < 2000; ++index)
            add("src/module-" + std::to_string(index % 20) + "/file-" + std::to_string(index) + ".swift", 40u << 10);
    }
};

const Tree& tree() {
    static const Tree shared;
    return shared;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool manifest() {
    const auto entries = norvo::Snapshot::manifest(tree().folder.path().string(), tree().files);
    benchmark::DoNotOptimize(entries);
    return entries && entries->size() == tree().files.size();
}

bool sha256sum() {
    const auto result = norvo::Bounded::run(norvo::ToolPaths::path("/usr/bin/sha256sum"), tree().absolute, 600);
    return result.status == 0 &&
           std::count(result.output.begin(), result.output.end(), '\n') ==
               static_cast<std::ptrdiff_t>(tree().files.size());
}

void ManifestAgainstSha256sum(benchmark::State& state) {
    if (!manifest() || !sha256sum()) {  // also fills the page cache
        state.SkipWithError("the manifest or sha256sum failed");
        return;
    }
    double manifestTime = 0;
    double sumTime = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        manifest();
        const double ours = seconds(start);
        start = std::chrono::steady_clock::now();
        sha256sum();
        const double theirs = seconds(start);
        manifestTime += ours;
        sumTime += theirs;
        state.SetIterationTime(ours + theirs);
    }
    const double megabytes = static_cast<double>(tree().bytes) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["MB"] = static_cast<double>(tree().bytes) / 1e6;
    state.counters["manifest_MBps"] = megabytes / manifestTime;
    state.counters["sha256sum_MBps"] = megabytes / sumTime;
    state.counters["manifest_share"] = sumTime / manifestTime;  // above 1: the manifest is faster
}

BENCHMARK(ManifestAgainstSha256sum)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
