// One job that left the queue, as kept in the queue history files. Its JSON form is not
// a plain field list: two results are written as "result":"failed" with a "reason", so
// that readers that know only the older results still count them as failures.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct QueueRecord {
    enum class Result { done, failed, removed, gaveUp, timedOut, stoppedSilent, simulatorDown };
    friend constexpr RawTable<Result, 7> rawValues(Result) {
        return {{{Result::done, "done"},
                 {Result::failed, "failed"},
                 {Result::removed, "removed"},
                 {Result::gaveUp, "gaveUp"},
                 {Result::timedOut, "timedOut"},
                 {Result::stoppedSilent, "stoppedSilent"},
                 {Result::simulatorDown, "simulatorDown"}}};
    }

    std::string id{};
    std::string label{};
    std::string folder{};
    Date created{};
    std::optional<Date> started{};
    Date ended{};
    Result result = Result::done;
    std::optional<int32_t> status{};
    std::optional<std::string> runnerName{};
    std::optional<std::vector<std::string>> waitedFor{};
    std::optional<JobLoad> startLoad{};
    std::optional<JobLoad> peakLoad{};
    std::optional<JobLoad> endLoad{};

    QueueRecord() = default;
    // The record a ticket leaves when it leaves the queue at `ended`.
    QueueRecord(const QueueTicket& ticket, Date ended, Result result, std::optional<int32_t> status = std::nullopt,
                std::optional<JobLoad> endLoad = std::nullopt);

    // The last path component of `folder`; empty for an empty folder.
    std::string project() const;

    friend bool operator==(const QueueRecord&, const QueueRecord&) = default;
};

// "result" always holds a text older readers know; `stoppedSilent` and `simulatorDown`
// go as "failed" with the precise result in "reason". Reading takes any text in
// "result": a known "reason" wins, an unknown "result" reads as `failed`.
template <>
struct Codec<QueueRecord> {
    static Json encode(const QueueRecord& record, const Coder& coder);
    static bool decode(const Json& json, const Coder& coder, QueueRecord& out);
};

}  // namespace norvo
