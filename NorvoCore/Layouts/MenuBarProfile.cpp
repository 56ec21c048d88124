/*
 * Converts menu-bar profiles and triggers to and from JSON and decides whether a trigger's
 * condition holds in a given context. Decoding goes through small helpers that return either a
 * value or a message, and the first failure ends it, so a caller gets a complete object or the
 * reason there is none. A trigger hands its nested condition to the condition's own conversion,
 * which picks the case by its key. The order of `caseNames`, the variant's alternatives and the
 * `caseValues` switch must agree, since one index serves all three.
 */
#include "NorvoCore/Layouts/MenuBarProfile.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <array>
#include <string_view>

namespace norvo {
namespace {

using Condition = MenuBarTrigger::Condition;

// The case names, in the order of the variant's alternatives.
constexpr std::array<std::string_view, 7> caseNames{"batteryBelow", "onBattery",         "offline", "appRunning",
                                                    "externalDisplay", "noExternalDisplay", "hours"};

// A JSON null is treated like a missing key. The pointer leads into `object`, so it is valid only
// while that object lives unchanged.
std::expected<const Json*, std::string> required(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::unexpected("No value for the key " + inQuotes(key) + ".");
    return &*found;
}

std::expected<std::string, std::string> requiredText(const Json& object, std::string_view key) {
    const auto value = required(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected("The value of " + inQuotes(key) + " is not a text.");
    return (*value)->get<std::string>();
}

std::expected<int64_t, std::string> requiredInteger(const Json& object, std::string_view key) {
    const auto value = required(object, key);
    if (!value) return std::unexpected(value.error());
    int64_t number = 0;
    if (!Codec<int64_t>::decode(**value, Coder{}, number))
        return std::unexpected("The value of " + inQuotes(key) + " is not a whole number.");
    return number;
}

std::expected<bool, std::string> requiredBoolean(const Json& object, std::string_view key) {
    const auto value = required(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected("The value of " + inQuotes(key) + " is not true or false.");
    return (*value)->get<bool>();
}

std::expected<std::string, std::string> requiredUUID(const Json& object) {
    auto text = requiredText(object, "id");
    if (!text) return text;
    // Stored ids may be in either case; after this step they are in upper case like those from
    // newUUID, so plain string comparison works.
    auto uuid = canonicalUUID(*text);
    if (!uuid) return std::unexpected("The \"id\" " + inQuotes(*text) + " is not a UUID.");
    return std::move(*uuid);
}

// `index` is a position in `caseNames`. The last case, `hours`, is handled by `default`, so a new
// case needs its own label here or it would be read as hours.
std::expected<Condition, std::string> caseValues(std::size_t index, const Json& values) {
    switch (index) {
        case 0: {
            const auto threshold = requiredInteger(values, "_0");
            if (!threshold) return std::unexpected(threshold.error());
            return Condition::batteryBelow(*threshold);
        }
        case 1: return Condition::onBattery();
        case 2: return Condition::offline();
        case 3: {
            auto bundleID = requiredText(values, "bundleID");
            if (!bundleID) return std::unexpected(bundleID.error());
            auto name = requiredText(values, "name");
            if (!name) return std::unexpected(name.error());
            return Condition::appRunning(std::move(*bundleID), std::move(*name));
        }
        case 4: return Condition::externalDisplay();
        case 5: return Condition::noExternalDisplay();
        default: {
            const auto from = requiredInteger(values, "from");
            if (!from) return std::unexpected(from.error());
            const auto to = requiredInteger(values, "to");
            if (!to) return std::unexpected(to.error());
            return Condition::hours(*from, *to);
        }
    }
}

}  // namespace

// Each construction draws a fresh id, so two profiles with the same name and sections still differ
// by id.
MenuBarProfile::MenuBarProfile(std::string name, std::map<std::string, MenuBarLayout::Section> sections)
    : id(newUUID()), name(std::move(name)), sections(std::move(sections)) {}

Json MenuBarProfile::toJson() const {
    Json map = Json::object();
    // Sections are written by name rather than number, as in {"Clock#2": "hidden"}, so reordering
    // the enum does not change the meaning of stored profiles.
    for (const auto& [key, section] : sections) map[key] = std::string(rawValue(section));
    return Json{{"id", id}, {"name", name}, {"sections", std::move(map)}};
}

std::expected<MenuBarProfile, std::string> MenuBarProfile::fromJson(const Json& json) {
    if (!json.is_object()) return std::unexpected("A profile must be a JSON object.");
    MenuBarProfile profile;
    auto id = requiredUUID(json);
    if (!id) return std::unexpected(id.error());
    auto name = requiredText(json, "name");
    if (!name) return std::unexpected(name.error());
    const auto sections = required(json, "sections");
    if (!sections) return std::unexpected(sections.error());
    if (!(*sections)->is_object()) return std::unexpected("The value of \"sections\" is not an object.");
    // One bad entry refuses the whole profile instead of dropping that icon. A value that is not a
    // text takes the same path as an unknown section name.
    for (const auto& [key, value] : (*sections)->items()) {
        const auto section = value.is_string() ? fromRawValue<MenuBarLayout::Section>(value.get_ref<const std::string&>())
                                               : std::nullopt;
        if (!section)
            return std::unexpected("The section of " + inQuotes(key) + " is not \"shown\", \"hidden\" or \"alwaysHidden\".");
        profile.sections.emplace(key, *section);
    }
    profile.id = std::move(*id);
    profile.name = std::move(*name);
    return profile;
}

Json MenuBarTrigger::Condition::toJson() const {
    // Cases without values keep this empty object, as in {"onBattery": {}}, because `fromJson`
    // insists on an object under the key. A threshold of 20 gives {"batteryBelow": {"_0": 20}}.
    Json values = Json::object();
    std::visit(
        [&](const auto& item) {
            using Case = std::decay_t<decltype(item)>;
            // The branches must be `if constexpr`: the lambda is compiled for every alternative,
            // and `threshold` does not exist in the others.
            if constexpr (std::is_same_v<Case, BatteryBelow>) values["_0"] = item.threshold;
            if constexpr (std::is_same_v<Case, AppRunning>) values = Json{{"bundleID", item.bundleID}, {"name", item.name}};
            if constexpr (std::is_same_v<Case, Hours>) values = Json{{"from", item.from}, {"to", item.to}};
        },
        value);
    Json object = Json::object();
    object[std::string(caseNames[value.index()])] = std::move(values);
    return object;
}

std::expected<MenuBarTrigger::Condition, std::string> MenuBarTrigger::Condition::fromJson(const Json& json) {
    if (!json.is_object()) return std::unexpected("A condition must be a JSON object.");
    std::optional<std::size_t> found;
    const Json* values = nullptr;
    // The loop looks up the known names instead of walking the object's keys. Unknown keys are
    // therefore ignored, while two known ones, or none, are an error.
    for (std::size_t index = 0; index < caseNames.size(); ++index) {
        const auto entry = json.find(caseNames[index]);
        if (entry == json.end()) continue;
        if (found) return std::unexpected("Invalid number of keys found, expected one.");
        found = index;
        // Points into `json`, which outlives its use at the end of this method, so the values need
        // no copy.
        values = &*entry;
    }
    if (!found) return std::unexpected("Invalid number of keys found, expected one.");
    // A null is refused here too: {"offline": null} does not stand for a case without values.
    if (!values->is_object())
        return std::unexpected("The value of " + inQuotes(caseNames[*found]) + " is not an object.");
    return caseValues(*found, *values);
}

MenuBarTrigger::MenuBarTrigger(Condition condition) : id(newUUID()), condition(std::move(condition)) {}

bool MenuBarTrigger::holds(const Context& context) const {
    // A disabled trigger never holds, whatever its condition says.
    if (!enabled) return false;
    // The two final branches are the hours, with `from` included and `to` excluded. From 9 to 17
    // holds at hours 9 through 16. When `to` is smaller the span crosses midnight: from 22 to 6
    // holds from 22 on and before 6. Equal ends take the first of the two branches and never hold.
    return std::visit(
        [&](const auto& item) -> bool {
            using Case = std::decay_t<decltype(item)>;
            // An absent battery level makes the condition false rather than counting as 0. The
            // limit itself is excluded: with a threshold of 20, a level of 19 holds and 20 does
            // not.
            if constexpr (std::is_same_v<Case, Condition::BatteryBelow>)
                return context.battery && *context.battery < item.threshold;
            else if constexpr (std::is_same_v<Case, Condition::OnBattery>) return context.onBattery;
            else if constexpr (std::is_same_v<Case, Condition::Offline>) return !context.online;
            else if constexpr (std::is_same_v<Case, Condition::AppRunning>) return context.running.contains(item.bundleID);
            else if constexpr (std::is_same_v<Case, Condition::ExternalDisplay>) return context.externalDisplays > 0;
            else if constexpr (std::is_same_v<Case, Condition::NoExternalDisplay>) return context.externalDisplays == 0;
            else if (item.to >= item.from) return item.from <= context.hour && context.hour < item.to;
            else return context.hour >= item.from || context.hour < item.to;
        },
        condition.value);
}

Json MenuBarTrigger::toJson() const {
    return Json{{"id", id}, {"condition", condition.toJson()}, {"enabled", enabled}};
}

std::expected<MenuBarTrigger, std::string> MenuBarTrigger::fromJson(const Json& json) {
    if (!json.is_object()) return std::unexpected("A trigger must be a JSON object.");
    MenuBarTrigger trigger;
    auto id = requiredUUID(json);
    if (!id) return std::unexpected(id.error());
    // A missing or null condition is reported under its key here, before the condition's own
    // decoder would complain about its type.
    const auto condition = required(json, "condition");
    if (!condition) return std::unexpected(condition.error());
    auto decoded = Condition::fromJson(**condition);
    if (!decoded) return std::unexpected(decoded.error());
    // There is no fallback for a missing flag: a trigger stored without "enabled" is refused, not
    // taken as on or off.
    const auto enabled = requiredBoolean(json, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    trigger.id = std::move(*id);
    trigger.condition = std::move(*decoded);
    trigger.enabled = *enabled;
    return trigger;
}

// On failure `out` keeps its former value and the message is dropped; a caller that needs the
// reason must use `fromJson` directly.
bool Codec<MenuBarProfile>::decode(const Json& json, const Coder&, MenuBarProfile& out) {
    auto value = MenuBarProfile::fromJson(json);
    if (value) out = std::move(*value);
    return value.has_value();
}

bool Codec<MenuBarTrigger>::decode(const Json& json, const Coder&, MenuBarTrigger& out) {
    auto value = MenuBarTrigger::fromJson(json);
    // Assigned in one step after the whole trigger has decoded, so `out` never holds a new id
    // beside an old condition.
    if (value) out = std::move(*value);
    return value.has_value();
}

bool Codec<MenuBarTrigger::Condition>::decode(const Json& json, const Coder&, MenuBarTrigger::Condition& out) {
    auto value = MenuBarTrigger::Condition::fromJson(json);
    // The same contract as the two codecs above: `out` changes only when the result is true.
    if (value) out = std::move(*value);
    return value.has_value();
}

}  // namespace norvo
