// Stopping a running job: the ticket leaves the queue first, then the holder's process
// tree, walked down from the holder, is ended. Also the process-table reads (through
// `ps`) that the job probe and simulator care share.
#include "NorvoCore/Workload/JobQueue.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Workload/JobProbe.hpp"

#include <charconv>
#include <system_error>
#include <thread>

namespace norvo {
namespace {

std::optional<int32_t> wholeInt32(std::string_view text) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> piecesAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto at = text.find(separator);
        const std::string_view piece = text.substr(0, at);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

// The holder is still the process that took the ticket: without a stored start time
// there is nothing to compare, and the pid is taken as it is.
bool stillHolder(const QueueTicket& ticket, const JobProbe::StartTimes& times) {
    if (!ticket.holderStart) return true;
    const auto found = times.find(ticket.holder);
    if (found == times.end() || found->second == 0) return false;
    return static_cast<int64_t>(found->second / 1'000'000) == *ticket.holderStart;
}

}  // namespace

std::optional<std::vector<uint8_t>> JobQueue::ps(const std::vector<std::string>& arguments, double timeout,
                                                 Clock& clock) {
    return Processes::ps(arguments, timeout, clock);
}

std::map<int32_t, int32_t> JobQueue::parentTable(Clock& clock) {
    std::map<int32_t, int32_t> parents;
    const auto output = ps({"-axo", "pid=,ppid="}, 10, clock);
    if (!output) return parents;
    const std::string text = decodingUTF8(std::string_view(reinterpret_cast<const char*>(output->data()), output->size()));
    for (const std::string_view line : piecesAt(text, '\n')) {
        const auto fields = piecesAt(line, ' ');
        if (fields.size() != 2) continue;
        const auto pid = wholeInt32(fields[0]);
        const auto parent = wholeInt32(fields[1]);
        if (pid && parent) parents[*pid] = *parent;
    }
    return parents;
}

std::vector<int32_t> JobQueue::processTree(int32_t root, const std::map<int32_t, int32_t>& parents) {
    std::multimap<int32_t, int32_t> children;
    for (const auto& [pid, parent] : parents) children.emplace(parent, pid);
    std::vector<int32_t> tree{root};
    std::set<int32_t> listed{root};
    for (std::size_t at = 0; at < tree.size(); ++at) {
        const auto [first, last] = children.equal_range(tree[at]);
        for (auto child = first; child != last; ++child) {
            if (listed.insert(child->second).second) tree.push_back(child->second);
        }
    }
    return tree;
}

void JobQueue::terminate(const std::vector<int32_t>& pids, ProcessActions& actions,
                         const std::map<int32_t, uint64_t>& starts) {
    const auto seen = [&](int32_t pid) {
        const auto found = starts.find(pid);
        return found == starts.end() ? ProcessActions::Seen{} : ProcessActions::Seen::startedAt(found->second);
    };
    for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) {
        if (*pid > 1) actions.signal(*pid, ProcessActions::Signal::terminate, seen(*pid));
    }
    for (const int32_t pid : pids) {
        if (pid > 1) actions.signal(pid, ProcessActions::Signal::resume, seen(pid));
    }
}

bool JobQueue::stop(std::string_view id, double grace, Date now, const std::filesystem::path& store, Clock& clock,
                    ProcessActions& actions) {
    const auto removed = update(
        [&](std::vector<QueueTicket>& tickets) -> std::optional<QueueTicket> {
            const auto found = std::find_if(tickets.begin(), tickets.end(), [&](const QueueTicket& ticket) {
                return ticket.id == id && ticket.state == QueueTicket::State::running;
            });
            if (found == tickets.end()) return std::nullopt;
            appendHistory({QueueRecord(*found, now, QueueRecord::Result::removed)}, store, clock);
            QueueTicket ticket = std::move(*found);
            tickets.erase(found);
            return ticket;
        },
        store, clock);
    if (!removed || !*removed) return false;
    const QueueTicket& ticket = **removed;

    if (ticket.runsCommand == true && ticket.holder > 1) {
        // The holder's tree, read from the tree itself: its cost is the tree's, not the machine's.
        auto [tree, times] = Processes::treeOf(ticket.holder);
        // A pid that another process took over since the ticket was stored is left alone;
        // within the ticket's second, the seam's owner check keeps other users' processes out.
        if (!stillHolder(ticket, times)) return true;
        terminate(tree, actions, times);
        const auto killLater = [times = std::move(times), grace, &clock, &actions] {
            clock.sleep(grace);
            JobProbe::killIfStill(times, actions);
        };
        try {
            std::thread(killLater).detach();
        } catch (const std::system_error&) {
            killLater();  // no thread to spare: the caller waits out the grace instead
        }
    }
    return true;
}

}  // namespace norvo
