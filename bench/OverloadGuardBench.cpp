// One overload guard step over 5,000 synthetic samples, beside `ps -e -o pid,ppid,rss,comm`
// on this machine. Both report "per_process", wall time divided by the processes (the
// samples stepped over; the lines ps printed), and "cpu_per_process_us", the processor
// time spent (for ps: the child's) per process.
//
// The samples: 3,000 processes of the system and the owner's apps, and 100 AI trees of 20
// processes each, up to 6 deep. The record: slowing, with 500 of the AI processes demoted
// and 20 trees paused, every AI process under a confirmed ceiling, and a running queued
// job (the first tree). Each step starts from that same record (its copy is timed too).
#include "bench/BenchSupport.hpp"

#include "NorvoCore/Workload/OverloadGuard.hpp"

namespace norvo::bench {
namespace {

constexpr int32_t firstAIPid = 10'000;
constexpr int treeCount = 100;
constexpr int treeSize = 20;
constexpr Date now = Date::since1970(1'700'000'000);

struct Scene {
    std::vector<ProcessSample> tasks;
    OverloadGuard guard;
    std::set<int32_t> running;
};

Scene makeScene() {
    Scene scene;
    auto& tasks = scene.tasks;
    for (int32_t pid = 100; pid < 3100; ++pid) {
        ProcessSample sample;
        sample.pid = pid;
        sample.ppid = pid % 10 == 0 ? 1 : pid - 1;
        sample.name = "process" + std::to_string(pid);
        sample.path = "/usr/bin/" + sample.name;
        sample.arguments = sample.path + " --some --arguments";
        sample.memoryBytes = 50ull << 20;
        sample.category = pid % 3 == 0 ? ProcessCategory::userApp : ProcessCategory::system;
        tasks.push_back(std::move(sample));
    }
    std::vector<int32_t> aiPids;
    for (int tree = 0; tree < treeCount; ++tree) {
        const int32_t root = firstAIPid + tree * treeSize;
        for (int member = 0; member < treeSize; ++member) {
            ProcessSample sample;
            sample.pid = root + member;
            // A chain 6 deep (root and 5 below), the rest children of the chain's members.
            sample.ppid = member == 0 ? 100 : member < 6 ? sample.pid - 1 : root + member % 6;
            sample.name = member == 0 ? "node" : "clang";
            sample.path = "/usr/bin/" + sample.name;
            sample.arguments = sample.path + " -c file" + std::to_string(member) + ".c -o file.o";
            sample.memoryBytes = 80ull << 20;
            sample.category = ProcessCategory::aiTask;
            sample.readyThreads = member % 2;
            aiPids.push_back(sample.pid);
            tasks.push_back(std::move(sample));
        }
    }

    OverloadGuard& guard = scene.guard;
    guard.slowing = true;
    guard.slowingSince = now.adding(-120);
    guard.hotSince = now.adding(-130);
    guard.lastPause = now.adding(-10);
    guard.deadlySince = now.adding(-40);
    guard.ceilingMB = 12288;
    guard.demotedAt.emplace();
    for (int i = 0; i < 500; ++i) {  // trees 5 to 29
        const int32_t pid = aiPids[static_cast<std::size_t>(5 * treeSize + i)];
        guard.demoted.insert(pid);
        (*guard.demotedAt)[pid] = now.adding(-100 + i / treeSize);
    }
    for (int tree = treeCount - 20; tree < treeCount; ++tree) {
        const int32_t root = firstAIPid + tree * treeSize;
        std::vector<int32_t> pids;
        for (int member = 0; member < treeSize; ++member) pids.push_back(root + member);
        guard.paused.emplace_back(root, "node", pids, uint64_t{treeSize} * (80ull << 20), now.adding(-60));
    }
    for (const int32_t pid : aiPids) {
        OverloadGuard::Limited limited("clang", 80ull << 20);
        limited.confirmed = true;
        limited.megabytes = 12288;
        guard.limited.emplace(pid, limited);
    }
    scene.running = {firstAIPid};
    return scene;
}

void Step(benchmark::State& state) {
    const Scene scene = makeScene();
    const std::optional<std::set<int32_t>> guests = std::set<int32_t>{};
    const double before = processorSeconds();
    for (auto _ : state) {
        OverloadGuard guard = scene.guard;
        auto step = guard.step(LoadLevel::overloaded, "warning", 500, scene.tasks, true, 12288, 0, true, {},
                               scene.running, guests, now);
        benchmark::DoNotOptimize(step);
    }
    perProcess(state, static_cast<double>(scene.tasks.size()), processorSeconds() - before);
}

void PsComm(benchmark::State& state) {
    std::size_t processes = 0;
    const double before = processorSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) processes = runPs({"-e", "-o", "pid,ppid,rss,comm"});
    if (processes == 0) state.SkipWithError("ps could not be run");
    perProcess(state, static_cast<double>(processes), processorSeconds(RUSAGE_CHILDREN) - before);
}

BENCHMARK(Step)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PsComm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norvo::bench
