#include "NorvoCore/Simulators/SimulatorUse.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace norvo::SimulatorUse {
namespace {

// One compiled pattern, searched anywhere in a text: "$" only at the very end, "\b" and
// "\s" in their Unicode sense, and texts that are not valid UTF-8 still searched.
class Pattern {
public:
    explicit Pattern(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                              &offset, nullptr);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Calls `visit(groups)` for every match from left to right; `groups[i]` is the text of
    // group i, or nothing when that group took no part in the match.
    template <class Visit>
    void forEachMatch(std::string_view subject, Visit visit) const {
        if (!code_) return;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        if (!data) return;
        const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
        PCRE2_SIZE start = 0;
        while (start <= subject.size()) {
            const int count = pcre2_match(code_, text, subject.size(), start, 0, data.get(), nullptr);
            if (count <= 0) return;
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
            std::vector<std::optional<std::string_view>> groups;
            for (int i = 0; i < count; ++i) {
                if (ovector[2 * i] == PCRE2_UNSET) groups.emplace_back();
                else groups.emplace_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
            }
            if (!visit(groups)) return;
            start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
        }
    }

    bool found(std::string_view subject) const {
        bool any = false;
        forEachMatch(subject, [&](const auto&) {
            any = true;
            return false;  // the first match answers
        });
        return any;
    }

private:
    pcre2_code* code_ = nullptr;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight, four, four, four and twelve hexadecimal digits joined by hyphens.
bool isUDIDAt(std::string_view text, std::size_t at) {
    static constexpr std::size_t hyphens[] = {8, 13, 18, 23};
    if (text.size() - at < 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == hyphens[0] || i == hyphens[1] || i == hyphens[2] || i == hyphens[3];
        if (hyphen ? text[at + i] != '-' : !isHex(text[at + i])) return false;
    }
    return true;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// "name=" and the name, followed by the end, a comma, a quotation mark, an apostrophe or
// " -": so "name=iPhone 16 Pro" does not name a device called "iPhone 16".
bool namesByDestination(std::string_view argument, std::string_view name) {
    const std::string needle = "name=" + std::string(name);
    for (auto at = argument.find(needle); at != std::string_view::npos; at = argument.find(needle, at + 1)) {
        const std::string_view rest = argument.substr(at + needle.size());
        if (rest.empty() || rest.front() == ',' || rest.front() == '"' || rest.front() == '\'' ||
            rest.starts_with(" -"))
            return true;
    }
    return false;
}

}  // namespace

const std::set<std::string>& tools() {
    static const std::set<std::string> names{"simctl", "xcodebuild", "xctest"};
    return names;
}

std::set<std::string> unique(const DeviceNames& names) {
    std::map<std::string, int> counts;
    for (const auto& [udid, name] : names) ++counts[name];
    std::set<std::string> once;
    for (const auto& [name, count] : counts)
        if (count == 1) once.insert(name);
    return once;
}

std::vector<std::string> udids(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at + 36 <= text.size();) {
        if (isUDIDAt(text, at)) {
            found.push_back(asciiUpper(text.substr(at, 36)));
            at += 36;
        } else {
            ++at;
        }
    }
    return found;
}

DeviceNames devices(const std::vector<std::string>& inArguments, const DeviceNames& names) {
    const std::set<std::string> uniqueNames = unique(names);
    DeviceNames result;
    for (const std::string& argument : inArguments) {
        for (const std::string& udid : udids(argument)) {
            if (const auto exact = names.find(udid); exact != names.end()) result[udid] = exact->second;
            else if (const auto lower = names.find(asciiLower(udid)); lower != names.end()) result[udid] = lower->second;
            else result[udid] = udid;
        }
        if (uniqueNames.empty()) continue;
        for (const auto& [key, name] : names) {
            if (!uniqueNames.contains(name)) continue;
            if (namesByDestination(argument, name) || argument.find('"' + name + '"') != std::string::npos)
                result[asciiUpper(key)] = name;
        }
    }
    return result;
}

bool inCommand(const std::vector<std::string>& words) {
    static const Pattern simctl(R"(\bsimctl\b)");
    static const Pattern destination(R"((?i)platform=(iOS|watchOS|tvOS|visionOS) Simulator|iphonesimulator|watchsimulator)");
    static const Pattern testAction(R"(\bxcodebuild\b[^;&|]*\btest(-without-building)?\b)");
    std::string command;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) command += ' ';
        command += words[i];
    }
    return simctl.found(command) || destination.found(command) || testAction.found(command);
}

std::vector<std::string> bootTargets(std::string_view command) {
    static const Pattern boot(R"re(\bsimctl\s+boot\s+(?:"([^"]+)"|'([^']+)'|([^\s;&|"']+)))re");
    std::vector<std::string> targets;
    boot.forEachMatch(command, [&](const std::vector<std::optional<std::string_view>>& groups) {
        for (std::size_t i = 1; i < groups.size() && i <= 3; ++i) {
            if (groups[i]) {
                targets.emplace_back(*groups[i]);
                break;
            }
        }
        return true;
    });
    return targets;
}

}  // namespace norvo::SimulatorUse
