/*
 * Starts scopes under systemd, changes their limits and looks units up, all by sd-bus calls to the
 * manager. One shared object serves the process, and its lock is held through each public call
 * because they all use a single connection, opened at first use. Queries and limit changes go
 * through `retried`, which connects, runs the call and turns a failure into an Answer. Starting a
 * scope takes longer: it watches for job ends, sends the request, then processes the bus until the
 * manager reports how that job ended.
 */
#include "NorvoCore/Platform/UnitManager.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* unitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* scopeInterface = "org.freedesktop.systemd1.Scope";
constexpr const char* privateSocket = "unix:path=/run/systemd/private";
// How long a scope's start may take before it counts as failed: the manager's own
// default for a method call.
constexpr auto jobDeadline = std::chrono::seconds(25);

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
    // The error number a failed call stands for.
    int number(int result) const {
        const int fromName = sd_bus_error_get_errno(&error);
        // The bus error's name goes first, then the call's own result: -ENOTCONN without a bus
        // error gives ENOTCONN. EIO covers the rest, so a failure never comes out as 0, which
        // callers read as success.
        return fromName > 0 ? fromName : (result < 0 ? -result : EIO);
    }
    // With the manager's own words, where it sent an error: the number it maps the error's
    // name to may stand for something else entirely (a masked unit for RF-kill).
    UnitManager::Answer answer(int result) const {
        UnitManager::Answer answer{number(result), ""};
        if (sd_bus_error_is_set(&error)) {
            // Copied into a string, since the error's own texts are freed with the BusError.
            answer.reason = error.name;
            if (error.message && *error.message) answer.reason += std::string(": ") + error.message;
        }
        return answer;
    }
};

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A broken connection (the manager re-executed itself, say) is made again once.
bool connectionLost(int result) {
    return result == -ECONNRESET || result == -ENOTCONN || result == -EPIPE || result == -ESHUTDOWN;
}

// The end of one job, as the manager announces it.
struct JobWatch {
    // Empty until the reply names the job, so no announced job matches before then.
    std::string path;
    // Unset while the job runs; the loop in startScopeOnce waits for it.
    std::optional<std::string> result;
};

// Called for any job that ends, so the path picks out the one waited for. A message that can't be
// read is passed over, and returning 0 lets other handlers see the signal too.
int jobRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& watch = *static_cast<JobWatch*>(userdata);
    uint32_t id = 0;
    const char *path = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(message, "uoss", &id, &path, &unit, &result) < 0) return 0;
    if (path && result && watch.path == path) watch.result = result;
    return 0;
}

UnitManager::Answer jobResult(const std::string& unit, const std::string& result) {
    if (result == "done") return {};
    // These answers carry words, which also keeps startScope from taking them for a lost
    // connection.
    const int error = result == "timeout" ? ETIMEDOUT : result == "canceled" ? ECANCELED : EIO;
    return {error, "the job starting " + unit + " ended \"" + result + "\""};  // "failed", "dependency", ...
}

class SystemdUnits final : public UnitManager {
public:
    ~SystemdUnits() override { drop(); }

    Answer startScope(const Scope& scope) override {
        // Held until the job has ended, so a call from another thread can wait for as long as a
        // scope takes to start.
        const std::lock_guard guard(lock_);
        auto answer = startScopeOnce(scope);
        // Only this pair, ECONNRESET and no reason, asks for a second try. An error the manager
        // sent brings its name as the reason and is returned as it is.
        if (answer.error == ECONNRESET && answer.reason.empty()) {
            drop();
            answer = startScopeOnce(scope);
        }
        return answer;
    }

    Answer setMemoryMax(const std::string& unit, uint64_t bytes, const std::string& description) override {
        const std::lock_guard guard(lock_);
        return retried([&](BusError& error) {
            Message message;
            int result = newCall("SetUnitProperties", message);
            // The 1 is the call's "runtime" flag: the change is not kept across a reboot.
            if (result >= 0) result = sd_bus_message_append(message.get(), "sb", unit.c_str(), 1);
            if (result >= 0) result = sd_bus_message_open_container(message.get(), 'a', "(sv)");
            if (result >= 0) result = sd_bus_message_append(message.get(), "(sv)", "MemoryMax", "t", bytes);
            // A finite limit also forbids swap, or the unit could exceed it by swapping out. A
            // limit of 1073741824 bytes is sent with a swap limit of 0, while infinity lifts both.
            const uint64_t swap = bytes == infinity ? infinity : 0;
            if (result >= 0) result = sd_bus_message_append(message.get(), "(sv)", "MemorySwapMax", "t", swap);
            if (result >= 0) result = sd_bus_message_append(message.get(), "(sv)", "Description", "s", description.c_str());
            if (result >= 0) result = sd_bus_message_close_container(message.get());
            if (result < 0) return result;
            return sd_bus_call(bus_, message.get(), 0, &error.error, nullptr);
        });
    }

    // The pattern must match scopes only, because the properties read for each unit are those of
    // the Scope interface.
    std::optional<std::vector<Unit>> units(const std::string& pattern) override {
        const std::lock_guard guard(lock_);
        std::vector<Unit> found;
        const auto answer = retried([&](BusError& error) {
            // The call may run a second time on a new connection, so what the first try collected
            // has to go.
            found.clear();
            sd_bus_message* raw = nullptr;
            // Two string arrays are sent: an empty one, which means units in any state, and one
            // holding the single pattern.
            int result = sd_bus_call_method(bus_, destination, managerPath, managerInterface, "ListUnitsByPatterns",
                                            &error.error, &raw, "asas", 0, 1, pattern.c_str());
            // Owns the reply from here on, so that each return below frees it. A failed call
            // leaves it null.
            const Message reply(raw);
            if (result < 0) return result;
            std::vector<std::pair<Unit, std::string>> listed;  // with the unit's object path
            if ((result = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)")) < 0) return result;
            for (;;) {
                const char *name = nullptr, *description = nullptr, *path = nullptr, *unused = nullptr;
                uint32_t job = 0;
                result = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &description, &unused, &unused,
                                             &unused, &unused, &path, &job, &unused, &unused);
                if (result < 0) return result;
                // 0 marks the end of the array.
                if (result == 0) break;
                // Name, description and path point into the reply and are copied here. The control
                // group and the memory limit are only placeholders until the loop below fills
                // them.
                listed.push_back({Unit{name, "", description, infinity}, path});
            }
            for (auto& [unit, path] : listed) {
                char* group = nullptr;
                result = sd_bus_get_property_string(bus_, destination, path.c_str(), scopeInterface, "ControlGroup",
                                                    &error.error, &group);
                if (result < 0) return result;
                unit.controlGroup = group ? group : "";
                std::free(group);
                result = sd_bus_get_property_trivial(bus_, destination, path.c_str(), scopeInterface, "MemoryMax",
                                                     &error.error, 't', &unit.memoryMax);
                // One unit that can't be read, such as a scope that ended after the listing, fails
                // the whole query: the caller gets nothing rather than a list with gaps.
                if (result < 0) return result;
                found.push_back(std::move(unit));
            }
            return 0;
        });
        if (answer.error != 0) return std::nullopt;
        return found;
    }

    // Takes two calls: the manager maps the control group to a unit's object path, and the unit at
    // that path then tells its name.
    std::expected<std::string, Answer> unitAt(const std::string& cgroup) override {
        const std::lock_guard guard(lock_);
        std::string name;
        const auto answer = retried([&](BusError& error) {
            sd_bus_message* raw = nullptr;
            int result = sd_bus_call_method(bus_, destination, managerPath, managerInterface, "GetUnitByControlGroup",
                                            &error.error, &raw, "s", cgroup.c_str());
            // The path read below points into this reply, which therefore has to outlive the
            // property call.
            const Message reply(raw);
            const char* path = nullptr;
            if (result >= 0) result = sd_bus_message_read(reply.get(), "o", &path);
            if (result < 0) return result;
            char* id = nullptr;
            result = sd_bus_get_property_string(bus_, destination, path, unitInterface, "Id", &error.error, &id);
            if (result >= 0) name = id;
            // Still null when the property could not be read, which free accepts.
            std::free(id);
            return result;
        });
        if (answer.error != 0) return std::unexpected(answer);
        return name;
    }

    std::expected<std::vector<std::string>, Answer> partOf(const std::string& unit) override {
        const std::lock_guard guard(lock_);
        std::vector<std::string> names;
        const auto answer = retried([&](BusError& error) {
            names.clear();
            sd_bus_message* raw = nullptr;
            int result = sd_bus_call_method(bus_, destination, managerPath, managerInterface, "GetUnit", &error.error,
                                            &raw, "s", unit.c_str());
            const Message reply(raw);
            const char* path = nullptr;
            if (result >= 0) result = sd_bus_message_read(reply.get(), "o", &path);
            if (result < 0) return result;
            char** list = nullptr;
            result = sd_bus_get_property_strv(bus_, destination, path, unitInterface, "PartOf", &error.error, &list);
            // Both the strings and the array holding them belong to the caller, so each string is
            // freed once copied and the array after the loop. On failure the list stays null and
            // the loop does nothing.
            for (char** each = list; each && *each; ++each) {
                names.emplace_back(*each);
                std::free(*each);
            }
            std::free(list);
            return result;
        });
        if (answer.error != 0) return std::unexpected(answer);
        return names;
    }

private:
    // Runs a call, connecting first, and once more on a new connection when the old one broke.
    template <class Call>
    Answer retried(const Call& call) {
        // At most two rounds: if the first call ends with -EPIPE, say, the connection is dropped,
        // made anew and the call repeated, and a second -EPIPE is returned. A failure to connect
        // is returned at once. Since the call may run twice, it must reset whatever it fills in.
        for (int attempt = 0;; ++attempt) {
            if (const int error = connect()) return {error, ""};
            BusError error;
            const int result = call(error);
            if (result >= 0) return {};
            if (attempt == 0 && connectionLost(result)) {
                drop();
                continue;
            }
            return error.answer(result);
        }
    }

    int newCall(const char* method, Message& message) {
        sd_bus_message* raw = nullptr;
        const int result = sd_bus_message_new_method_call(bus_, &raw, destination, managerPath, managerInterface, method);
        // Null when the message could not be made, so callers check the result before they use it.
        message.reset(raw);
        return result;
    }

    // ECONNRESET without words when the connection broke and the call may be tried again.
    Answer startScopeOnce(const Scope& scope) {
        const Answer broken{ECONNRESET, ""};
        if (const int error = connect()) return {error, ""};
        JobWatch watch;
        sd_bus_slot* rawSlot = nullptr;
        // Watched before the call, so that the job's end cannot pass unseen; a direct
        // connection carries no sender.
        int result = sd_bus_match_signal(bus_, &rawSlot, direct_ ? nullptr : destination, managerPath,
                                         managerInterface, "JobRemoved", jobRemoved, &watch);
        // Declared after the watch and so destroyed before it: the handler is gone by the time the
        // struct it writes to is.
        const Slot slot(rawSlot);
        if (result < 0) return connectionLost(result) ? broken : Answer{-result, ""};
        BusError error;
        sd_bus_message* rawReply = nullptr;
        result = callStart(scope, pidfds_ && scope.pidfd >= 0, error, &rawReply);
        if (result < 0 && pidfds_ && scope.pidfd >= 0 &&
            sd_bus_error_has_name(&error.error, SD_BUS_ERROR_PROPERTY_READ_ONLY)) {
            // A manager before pidfds (systemd 252 and older) knows no "PIDFDs": the pid
            // it is, for the rest of this run.
            pidfds_ = false;
            // Freeing also resets the error to unset, so the second try can fill it afresh.
            sd_bus_error_free(&error.error);
            result = callStart(scope, false, error, &rawReply);
        }
        const Message reply(rawReply);
        if (result < 0) return connectionLost(result) ? broken : error.answer(result);
        const char* job = nullptr;
        if ((result = sd_bus_message_read(reply.get(), "o", &job)) < 0) return {-result, ""};
        // Early enough even for a job that ended before the reply was read: sd_bus_call only
        // queues signals that arrive meanwhile, and the handler runs in sd_bus_process below.
        watch.path = job;
        const auto deadline = std::chrono::steady_clock::now() + jobDeadline;
        while (!watch.result) {
            result = sd_bus_process(bus_, nullptr);
            if (result < 0) return connectionLost(result) ? broken : Answer{-result, ""};
            // Something was handled and more may be queued, so waiting comes only after a round
            // that found nothing to do.
            if (result > 0) continue;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {ETIMEDOUT, ""};
            // Sleeps until there is traffic or the remaining time is over; either way the loop
            // looks at the queue once more before it checks the deadline.
            if ((result = sd_bus_wait(bus_, static_cast<uint64_t>(left.count()))) < 0)
                return connectionLost(result) ? broken : Answer{-result, ""};
        }
        return jobResult(scope.name, *watch.result);
    }

    // Every step is skipped once one has failed, so the first error is the one returned. The
    // properties must be complete in this one message, since the scope is created with them.
    int callStart(const Scope& scope, bool byPidfd, BusError& error, sd_bus_message** reply) {
        Message message;
        int result = newCall("StartTransientUnit", message);
        sd_bus_message* m = message.get();
        // In "fail" mode the manager refuses the request if it conflicts with a job already
        // queued, instead of replacing that job.
        if (result >= 0) result = sd_bus_message_append(m, "ss", scope.name.c_str(), "fail");
        if (result >= 0) result = sd_bus_message_open_container(m, 'a', "(sv)");
        if (result >= 0) result = sd_bus_message_append(m, "(sv)", "Description", "s", scope.description.c_str());
        if (result >= 0) result = sd_bus_message_append(m, "(sv)", "Slice", "s", scope.slice.c_str());
        // Gone once its processes are, whether they ended well or were killed.
        if (result >= 0) result = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
        if (result >= 0) result = sd_bus_message_append(m, "(sv)", "MemoryMax", "t", scope.memoryMax);
        if (result >= 0) result = sd_bus_message_append(m, "(sv)", "MemorySwapMax", "t", uint64_t{0});
        if (!scope.partOf.empty()) {
            // Built by hand because the number of units is known only at run time: a struct
            // holding the name and a variant, which holds an array of strings.
            if (result >= 0) result = sd_bus_message_open_container(m, 'r', "sv");
            if (result >= 0) result = sd_bus_message_append(m, "s", "PartOf");
            if (result >= 0) result = sd_bus_message_open_container(m, 'v', "as");
            if (result >= 0) result = sd_bus_message_open_container(m, 'a', "s");
            for (const auto& unit : scope.partOf)
                if (result >= 0) result = sd_bus_message_append(m, "s", unit.c_str());
            // Closes the array, the variant and the struct, innermost first.
            for (int level = 0; level < 3; ++level)
                if (result >= 0) result = sd_bus_message_close_container(m);
        }
        if (byPidfd) {
            // A pidfd keeps referring to the same process, whereas a bare pid could have been
            // reused by the time the manager looks. The message carries a duplicate, so the caller
            // still owns its descriptor.
            if (result >= 0) result = sd_bus_message_append(m, "(sv)", "PIDFDs", "ah", 1, scope.pidfd);
        } else {
            if (result >= 0) result = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(scope.pid));
        }
        if (result >= 0) result = sd_bus_message_close_container(m);
        // The call's last argument, auxiliary units, has to be present even when there are none.
        if (result >= 0) result = sd_bus_message_append(m, "a(sa(sv))", 0);
        if (result < 0) return result;
        return sd_bus_call(bus_, m, 0, &error.error, reply);
    }

    // As root, straight to the manager on its private socket, which needs neither the bus
    // daemon nor its policy; else through the system bus.
    int connect() {
        // Returns 0 or a positive error number, unlike the sd-bus calls with their negative ones.
        // A connection that is still open is kept, along with its subscription.
        if (bus_ && sd_bus_is_open(bus_) > 0) return 0;
        drop();
        if (::geteuid() == 0 && openPrivate() == 0) {
            direct_ = true;
        } else {
            // A failed private attempt may leave a half-made connection behind, which goes before
            // the system bus is tried.
            drop();
            if (const int result = sd_bus_open_system(&bus_); result < 0) {
                bus_ = nullptr;
                return -result;
            }
            direct_ = false;
        }
        // Job ends are announced only to clients that subscribed.
        BusError error;
        const int result = sd_bus_call_method(bus_, destination, managerPath, managerInterface, "Subscribe",
                                              &error.error, nullptr, "");
        // Being subscribed already is as good as success. After any other error the connection is
        // dropped, since a scope's start would wait on it for a signal that never comes.
        if (result < 0 && !sd_bus_error_has_name(&error.error, "org.freedesktop.systemd1.AlreadySubscribed")) {
            drop();
            return error.number(result);
        }
        return 0;
    }

    // On failure `bus_` may be left set; connect drops it.
    int openPrivate() {
        int result = sd_bus_new(&bus_);
        if (result >= 0) result = sd_bus_set_address(bus_, privateSocket);
        if (result >= 0) result = sd_bus_start(bus_);
        if (result < 0) return -result;
        // Only the manager itself, root, listens there.
        struct ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(sd_bus_get_fd(bus_), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) return EPERM;
        return 0;
    }

    // May be called with no connection, and clears the pointer so that the next connect opens a
    // new one.
    void drop() {
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    std::mutex lock_;
    sd_bus* bus_ = nullptr;
    // Whether `bus_` is the private connection; startScopeOnce then matches signals without a
    // sender.
    bool direct_ = false;
    bool pidfds_ = true;  // until the manager shows it takes none
};

// As sd_booted(3) tells it: systemd made this folder at boot.
bool bootedBySystemd() {
    struct stat folder{};
    return ::lstat("/run/systemd/system/", &folder) == 0 && S_ISDIR(folder.st_mode);
}

}  // namespace

UnitManager* UnitManager::system() {
    // Made at the first call and kept for the life of the process. Null when systemd did not boot
    // the machine, so callers must check.
    static const std::unique_ptr<UnitManager> manager =
        bootedBySystemd() ? std::make_unique<SystemdUnits>() : nullptr;
    return manager.get();
}

}  // namespace norvo
