// What a store file that other processes of the user wrote costs as it grows: each case runs
// one operation on a file of two sizes, eight times apart, side by side in the same iteration,
// and reports both times and their ratio ("large_to_small"). An operation that takes time in
// proportion to the file's entries (or n log n) stays near the size ratio ("size_ratio", 8);
// one that searches the whole file for each entry grows with its square, near 64.
//
// - CompactDayFile: `PowerHistory::compact` of one day file older than a month holding 10,000
//   (and 80,000) five-minute buckets, each in an hour of its own, which compaction rewrites
//   as hourly buckets.
// - MoveInQueue: `JobQueue::move` of the last of 5,000 (and 40,000) waiting tickets to the
//   front of the line, the whole locked update of "queue.json".
#include "bench/BenchSupport.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Power/PowerHistory.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace norvo::bench {
namespace {

constexpr Date now = Date::since1970(1'715'342'400);  // 2024-05-10T12:00:00Z
constexpr int64_t sizeRatio = 8;

double secondsOf(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `prepare` (untimed) and `timed` for the small and the large size in each iteration.
void sideBySide(benchmark::State& state, int64_t small, const std::function<void(int64_t)>& prepare,
                const std::function<void(int64_t)>& timed) {
    double smallTime = 0;
    double largeTime = 0;
    for (auto _ : state) {
        prepare(small);
        const double first = secondsOf([&] { timed(small); });
        prepare(small * sizeRatio);
        const double second = secondsOf([&] { timed(small * sizeRatio); });
        smallTime += first;
        largeTime += second;
        state.SetIterationTime(first + second);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["small"] = static_cast<double>(small);
    state.counters["small_ms"] = smallTime / iterations * 1e3;
    state.counters["large_ms"] = largeTime / iterations * 1e3;
    state.counters["size_ratio"] = static_cast<double>(sizeRatio);
    if (smallTime > 0) state.counters["large_to_small"] = largeTime / smallTime;
}

// ---- Compaction ---------------------------------------------------------------------------

void CompactDayFile(benchmark::State& state) {
    const Store store;
    const Date day = Date::since1970(std::floor(now.adding(-40 * 86400.0).secondsSince1970 / 86400) * 86400);
    const auto file = store.path() / "days" / (PowerHistory::dayKey(day) + ".json");
    sideBySide(
        state, state.range(0),
        [&](int64_t buckets) {
            std::vector<PowerBucket> fine;
            fine.reserve(static_cast<std::size_t>(buckets));
            for (int64_t index = 0; index < buckets; ++index) {
                PowerBucket bucket(day.adding(3600.0 * static_cast<double>(index)), PowerHistory::bucket);
                bucket.covered = 300;
                bucket.mac = PowerBucket::Meter{1, 300, 12};
                fine.push_back(bucket);
            }
            if (!PowerHistory::write(fine, file)) state.SkipWithError("the day file could not be written");
        },
        [&](int64_t) {
            const ManualClock clock(now);
            PowerHistory history(store.path(), clock);
            history.compact(now);
        });
    const auto compacted = NorvoStore::readJSON<std::vector<PowerBucket>>(file);
    if (!compacted || compacted->empty() || compacted->front().length != 3600)
        state.SkipWithError("the day file was not compacted");
}

// ---- Queue moves ---------------------------------------------------------------------------

void MoveInQueue(benchmark::State& state) {
    const Store store;
    std::string last;
    sideBySide(
        state, state.range(0),
        [&](int64_t count) {
            std::vector<QueueTicket> tickets;
            tickets.reserve(static_cast<std::size_t>(count));
            for (int64_t index = 0; index < count; ++index) {
                QueueTicket ticket;
                ticket.id = "ticket-" + std::to_string(100000 + index);
                ticket.holder = 1;
                ticket.label = "xcodebuild test";
                ticket.folder = "/home/owner/project";
                ticket.created = now.adding(static_cast<double>(index));
                ticket.seen = now;
                tickets.push_back(std::move(ticket));
            }
            last = tickets.back().id;
            const auto bytes = JobQueue::encoder().encode(tickets);
            if (!bytes || !writeFileAtomically(JobQueue::queueURL(store.path()), *bytes))
                state.SkipWithError("the queue could not be written");
        },
        [&](int64_t) {
            if (!JobQueue::move(last, JobQueue::Move::first, store.path())) state.SkipWithError("the move failed");
        });
}

BENCHMARK(CompactDayFile)->Arg(10'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MoveInQueue)->Arg(5'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvo::bench
