/*
 * Finds out which simulator devices a command, an argument list or a process refers to, by pattern
 * and text search alone: nothing here starts a tool. The map from UDID to name that the folder
 * scan builds from each device's property list has the type that the argument search takes to turn
 * UDIDs and names into devices. UDIDs found in free text come out in upper case, while those taken
 * from a process or a folder keep their spelling, so callers must settle the case before comparing
 * them. No state is shared beyond constants built on first use.
 */
#include "NorvoCore/Simulators/SimulatorUse.hpp"

#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>

namespace norvo::SimulatorUse {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight, four, four, four and twelve hexadecimal digits joined by hyphens.
bool isUDIDAt(std::string_view text, std::size_t at) {
    static constexpr std::size_t hyphens[] = {8, 13, 18, 23};
    // The subtraction is unsigned, so `at` must not lie past the end of the text; the loop in
    // `udids` ensures that.
    if (text.size() - at < 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == hyphens[0] || i == hyphens[1] || i == hyphens[2] || i == hyphens[3];
        if (hyphen ? text[at + i] != '-' : !isHex(text[at + i])) return false;
    }
    return true;
}

// "name=" and the name, followed by the end, a comma, a quotation mark, an apostrophe or
// " -": so "name=iPhone 16 Pro" does not name a device called "iPhone 16".
bool namesByDestination(std::string_view argument, std::string_view name) {
    const std::string needle = "name=" + std::string(name);
    // A rejected hit does not end the search: in "name=iPhone 16 Pro,name=iPhone 16" the first hit
    // is followed by " Pro", the second by the end, which matches.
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

// The names that exactly one UDID carries. A name shared by two devices is left out, since it
// cannot tell which of them is meant.
std::set<std::string> unique(const DeviceNames& names) {
    std::map<std::string, int> counts;
    for (const auto& [udid, name] : names) ++counts[name];
    std::set<std::string> once;
    for (const auto& [name, count] : counts)
        if (count == 1) once.insert(name);
    return once;
}

// Matches from left to right without overlap, repeats kept. The surrounding text does not matter,
// so a UDID inside a path or after "id=" is found too.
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

// The result is keyed by upper-case UDID, so a device given both by UDID and by name appears once.
DeviceNames devices(const std::vector<std::string>& inArguments, const DeviceNames& names) {
    const std::set<std::string> uniqueNames = unique(names);
    DeviceNames result;
    for (const std::string& argument : inArguments) {
        for (const std::string& udid : udids(argument)) {
            // `udid` is in upper case here, but the keys of `names` may be in lower case, hence
            // the second lookup. An unknown device is kept, with its UDID as its name.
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
    // The words are joined by blanks before the search because a pattern may span several of them,
    // as with "xcodebuild" and "test". The test pattern does not cross a semicolon, ampersand or
    // bar: "xcodebuild build; make test" does not match.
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
    boot.forEachMatch(command, [&](const Pattern::Groups& groups) {
        // Each form of quoting has its own group and only one takes part in a match, so the first
        // filled group is the target without its quotation marks.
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

std::optional<std::string> deviceUDID(const ProcessSample& sample) {
    if (sample.name != deviceProcessName) return std::nullopt;
    static constexpr std::string_view marker = "/Devices/";
    const auto at = sample.arguments.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::string udid = characterPrefix(std::string_view(sample.arguments).substr(at + marker.size()), 36);
    // `characterPrefix` may return fewer than 36 characters when the path ends early, so the
    // length is checked again.
    if (characterCount(udid) != 36 || std::ranges::count(udid, '-') != 4) return std::nullopt;
    return udid;
}

DeviceNames simulatorNames(const std::filesystem::path& in) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(in, error);
    // A folder that cannot be resolved is tried as given; if it cannot be opened either, the loop
    // does not run and the map is empty.
    if (error) folder = in;
    DeviceNames names;
    std::filesystem::directory_iterator entry(folder, error);
    // Advancing with an error code avoids an exception: a failure ends the loop and keeps the
    // names read so far.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const auto plist = PropertyList::dictionary(entry->path() / "device.plist");
        if (!plist) continue;
        const auto name = plist->find("name");
        if (name == plist->end() || !name->is_string()) continue;
        names.insert_or_assign(entry->path().filename().string(), name->get<std::string>());
    }
    return names;
}

}  // namespace norvo::SimulatorUse
