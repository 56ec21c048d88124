/*
 * Translates between JSON lines and calls on the helper's interface. parseRequest checks a line
 * against the signature table, and deliver relies on those checks when it converts the arguments
 * and wraps `send` in reply callbacks. On the client's side, parseReply takes apart what replyLine
 * and errorLine build. The caller's identity travels beside the request in thread-local variables
 * that a Scope sets and restores, so a target has to read it on the delivering thread before
 * passing work to another.
 */
#include "NorvoCore/Fans/FanHelperProtocol.hpp"

#include <limits>

namespace norvo {
namespace {

thread_local std::optional<uint32_t> deliveringFor;
thread_local CurrentConnection::Ended deliveringEnded;

struct Signature {
    std::string_view call;
    std::vector<std::pair<std::string_view, std::string_view>> arguments;  // name, kind
};

// A selector added here also needs its own branch in deliver, whose last branch treats whatever is
// left as a heartbeat.
const std::vector<Signature>& signatures() {
    static const std::vector<Signature> table = {
        {FanHelperWire::statusCall, {}},
        {FanHelperWire::setFanCall, {{"fan", "int64"}, {"mode", "text"}, {"rpm", "number"}}},
        {FanHelperWire::resetAllCall, {}},
        {FanHelperWire::heartbeatCall, {}},
        {FanHelperWire::setMemoryLimitCall, {{"pid", "int32"}, {"megabytes", "int64"}}},
    };
    return table;
}

std::optional<int64_t> integer(const Json& value) {
    // Unsigned goes first because is_number_integer is true for unsigned values too, and
    // 9223372036854775808 (2^63) would then come out negative. A fraction, even 3.0, gives none.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

bool isOfKind(const Json& value, std::string_view kind) {
    if (kind == "text") return value.is_string();
    if (kind == "number") return value.is_number();
    const auto number = integer(value);
    if (!number) return false;
    // The range check lets deliver narrow the value without loss; 4294967297 would otherwise
    // become 1.
    if (kind == "int32")
        return *number >= std::numeric_limits<int32_t>::min() && *number <= std::numeric_limits<int32_t>::max();
    return true;
}

std::string kindWords(std::string_view kind) {
    if (kind == "text") return "a text";
    if (kind == "number") return "a number";
    if (kind == "int32") return "a 32-bit integer";
    return "a 64-bit integer";
}

std::string line(const Json& value) {
    auto text = writeJson(value, {.escapeSlash = false});
    // A fixed error line stands in, so a waiting client still gets an answer.
    if (!text) return R"({"error":"reply cannot be written"})" "\n";
    return std::move(*text) + "\n";
}

}  // namespace

std::optional<uint32_t> CurrentConnection::effectiveUserIdentifier() { return deliveringFor; }

CurrentConnection::Ended CurrentConnection::ended() { return deliveringEnded; }

// Keeps the previous values so that scopes can nest: when an inner one ends, the outer caller is
// current again. Both ends must run on the same thread.
CurrentConnection::Scope::Scope(uint32_t effectiveUserIdentifier, Ended ended)
    : outerUid_(deliveringFor), outerEnded_(std::move(deliveringEnded)) {
    deliveringFor = effectiveUserIdentifier;
    deliveringEnded = std::move(ended);
}

CurrentConnection::Scope::~Scope() {
    deliveringFor = outerUid_;
    deliveringEnded = std::move(outerEnded_);
}

namespace FanHelperWire {

std::expected<Request, std::string> parseRequest(std::string_view text) {
    const auto parsed = parseJson(text);
    if (!parsed) return std::unexpected("not a JSON text");
    if (!parsed->is_object()) return std::unexpected(R"(a request is an object with "call" and "args")");
    const auto call = parsed->find("call");
    const auto args = parsed->find("args");
    // The end tests come before the iterators are used. Only presence matters for "args" here; its
    // type is checked once the selector is known.
    if (call == parsed->end() || !call->is_string() || args == parsed->end())
        return std::unexpected(R"(a request is an object with "call" and "args")");
    const auto& name = call->get_ref<const std::string&>();
    const auto& table = signatures();
    const auto signature = std::find_if(table.begin(), table.end(), [&](const Signature& s) { return s.call == name; });
    if (signature == table.end()) return std::unexpected("unknown selector \"" + name + "\"");
    if (!args->is_array()) return std::unexpected(R"("args" must be a list)");
    const auto& wanted = signature->arguments;
    // Equal counts are what make indexing both lists in the loop below valid.
    if (args->size() != wanted.size())
        return std::unexpected(name + " takes " + std::to_string(wanted.size()) + " argument(s), not " +
                               std::to_string(args->size()));
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!isOfKind((*args)[i], wanted[i].second))
            return std::unexpected(name + " argument " + std::to_string(i + 1) + " (" + std::string(wanted[i].first) +
                                   ") must be " + kindWords(wanted[i].second));
    return Request{name, *args};
}

std::string requestLine(std::string_view call, Json args) {
    return line(Json{{"call", std::string(call)}, {"args", std::move(args)}});
}

std::string replyLine(Json values) { return line(Json{{"reply", std::move(values)}}); }

std::string errorLine(std::string_view text) { return line(Json{{"error", std::string(text)}}); }

bool deliver(FanHelperProtocol& target, const Request& request, std::function<void(std::string)> send) {
    const auto& args = request.args;
    // Captures `send` by value, since the target may reply after deliver has returned and its
    // parameters are gone.
    auto flagText = [send](bool flag, std::string text) { send(replyLine(Json::array({flag, std::move(text)}))); };
    if (request.call == statusCall) {
        target.statusWithReply([send](std::string text) { send(replyLine(Json::array({std::move(text)}))); });
    } else if (request.call == setFanCall) {
        target.setFan(*integer(args[0]), args[1].get<std::string>(), args[2].get<double>(), flagText);
    } else if (request.call == resetAllCall) {
        target.resetAllWithReply([send](bool flag) { send(replyLine(Json::array({flag}))); });
    } else if (request.call == setMemoryLimitCall) {
        target.setMemoryLimit(static_cast<int32_t>(*integer(args[0])), *integer(args[1]), flagText);
    } else {
        // Only the heartbeat is left, because parseRequest rejects unknown selectors.
        target.heartbeat();
        return false;
    }
    return true;
}

std::expected<Json, std::string> parseReply(std::string_view text) {
    const auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return std::unexpected("malformed reply from the helper");
    // A text under "error" wins over any "reply"; an "error" of another type is ignored.
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string())
        return std::unexpected(error->get<std::string>());
    const auto reply = parsed->find("reply");
    if (reply == parsed->end() || !reply->is_array()) return std::unexpected("malformed reply from the helper");
    return *reply;
}

std::optional<std::string> LineBuffer::next() {
    // Resumes where the last search stopped, so a long line arriving in small pieces is not
    // searched from its start each time.
    const auto end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
        scanned_ = pending_.size();
        return std::nullopt;
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    // The bytes after the removed line have moved to the front and are still unsearched.
    scanned_ = 0;
    return line;
}

// Exactly 65536 unfinished bytes are still allowed. The cheap size test spares short buffers the
// search.
bool LineBuffer::overlong() const { return pending_.size() > maxLine && pending_.find('\n') == std::string::npos; }

}  // namespace FanHelperWire
}  // namespace norvo
