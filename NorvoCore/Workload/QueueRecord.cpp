#include "NorvoCore/Workload/QueueRecord.hpp"

#include "NorvoCore/Foundation/Paths.hpp"

namespace norvo {
namespace {

// The record as the history files hold it: the result split into "result" and "reason".
// "reason" is kept as any JSON value, so that a reason we cannot use never costs the record.
struct StoredRecord {
    std::string id{};
    std::string label{};
    std::string folder{};
    Date created{};
    std::optional<Date> started{};
    Date ended{};
    std::string result{};
    std::optional<int32_t> status{};
    std::optional<std::string> runnerName{};
    std::optional<Json> reason{};
    std::optional<std::vector<std::string>> waitedFor{};
    std::optional<JobLoad> startLoad{};
    std::optional<JobLoad> peakLoad{};
    std::optional<JobLoad> endLoad{};

    NORVO_CODING(StoredRecord, id, label, folder, created, started, ended, result, status, runnerName, reason,
                 waitedFor, startLoad, peakLoad, endLoad)
};

}  // namespace

QueueRecord::QueueRecord(const QueueTicket& ticket, Date ended, Result result, std::optional<int32_t> status,
                         std::optional<JobLoad> endLoad)
    : id(ticket.id),
      label(ticket.label),
      folder(ticket.folder),
      created(ticket.created),
      started(ticket.started),
      ended(ended),
      result(result),
      status(status),
      runnerName(ticket.runnerName),
      waitedFor(ticket.waitReasons),
      startLoad(ticket.startLoad),
      peakLoad(ticket.peakLoad),
      endLoad(std::move(endLoad)) {}

std::string QueueRecord::project() const { return lastComponent(folder); }

Json Codec<QueueRecord>::encode(const QueueRecord& record, const Coder& coder) {
    using Result = QueueRecord::Result;
    const bool split = record.result == Result::stoppedSilent || record.result == Result::simulatorDown;
    StoredRecord stored{
        .id = record.id,
        .label = record.label,
        .folder = record.folder,
        .created = record.created,
        .started = record.started,
        .ended = record.ended,
        .result = std::string(rawValue(split ? Result::failed : record.result)),
        .status = record.status,
        .runnerName = record.runnerName,
        .reason = split ? std::optional<Json>(std::string(rawValue(record.result))) : std::nullopt,
        .waitedFor = record.waitedFor,
        .startLoad = record.startLoad,
        .peakLoad = record.peakLoad,
        .endLoad = record.endLoad,
    };
    return coder.toJson(stored);
}

bool Codec<QueueRecord>::decode(const Json& json, const Coder& coder, QueueRecord& out) {
    auto stored = coder.fromJson<StoredRecord>(json);
    if (!stored) return false;
    using Result = QueueRecord::Result;
    std::optional<Result> result;
    if (stored->reason && stored->reason->is_string())
        result = fromRawValue<Result>(stored->reason->get_ref<const std::string&>());
    if (!result) result = fromRawValue<Result>(stored->result);
    out.id = std::move(stored->id);
    out.label = std::move(stored->label);
    out.folder = std::move(stored->folder);
    out.created = stored->created;
    out.started = stored->started;
    out.ended = stored->ended;
    out.result = result.value_or(Result::failed);
    out.status = stored->status;
    out.runnerName = std::move(stored->runnerName);
    out.waitedFor = std::move(stored->waitedFor);
    out.startLoad = std::move(stored->startLoad);
    out.peakLoad = std::move(stored->peakLoad);
    out.endLoad = std::move(stored->endLoad);
    return true;
}

}  // namespace norvo
