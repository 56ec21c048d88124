// Named arrangements of the menu bar (profiles) and the rules that say when the menu bar
// should look a certain way (triggers), with the JSON forms the menu-bar organiser stores.
// Decoding says why it failed, since the organiser shows it.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Layouts/MenuBarLayout.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace norvo {

struct MenuBarProfile {
    std::string id;    // a UUID in upper-case canonical form
    std::string name;  // as the user gave it
    std::map<std::string, MenuBarLayout::Section> sections;  // icon key → section

    MenuBarProfile() = default;
    // A new profile with a fresh UUID.
    MenuBarProfile(std::string name, std::map<std::string, MenuBarLayout::Section> sections);

    Json toJson() const;
    // "id", "name" and "sections" are required; a section text other than the three fails.
    static std::expected<MenuBarProfile, std::string> fromJson(const Json& json);

    friend bool operator==(const MenuBarProfile&, const MenuBarProfile&) = default;
};

struct MenuBarTrigger {
    struct Condition {
        // The alternatives carry no member initializers, so that the variant can be
        // default-constructed inside this class; it value-initialises them.
        struct BatteryBelow {
            int64_t threshold;
            friend bool operator==(const BatteryBelow&, const BatteryBelow&) = default;
        };
        struct OnBattery {
            friend bool operator==(const OnBattery&, const OnBattery&) = default;
        };
        struct Offline {
            friend bool operator==(const Offline&, const Offline&) = default;
        };
        struct AppRunning {
            std::string bundleID;
            std::string name;  // for display only
            friend bool operator==(const AppRunning&, const AppRunning&) = default;
        };
        struct ExternalDisplay {
            friend bool operator==(const ExternalDisplay&, const ExternalDisplay&) = default;
        };
        struct NoExternalDisplay {
            friend bool operator==(const NoExternalDisplay&, const NoExternalDisplay&) = default;
        };
        struct Hours {
            int64_t from;
            int64_t to;  // not included; a range with `to` below `from` wraps past midnight
            friend bool operator==(const Hours&, const Hours&) = default;
        };

        std::variant<BatteryBelow, OnBattery, Offline, AppRunning, ExternalDisplay, NoExternalDisplay, Hours> value;

        static Condition batteryBelow(int64_t threshold) { return {BatteryBelow{threshold}}; }
        static Condition onBattery() { return {OnBattery{}}; }
        static Condition offline() { return {Offline{}}; }
        static Condition appRunning(std::string bundleID, std::string name) {
            return {AppRunning{std::move(bundleID), std::move(name)}};
        }
        static Condition externalDisplay() { return {ExternalDisplay{}}; }
        static Condition noExternalDisplay() { return {NoExternalDisplay{}}; }
        static Condition hours(int64_t from, int64_t to) { return {Hours{from, to}}; }

        // One key, the case's name, over an object of the case's values:
        // {"batteryBelow":{"_0":15}}, {"onBattery":{}}, {"hours":{"from":22,"to":7}}.
        Json toJson() const;
        // Keys that name no case are passed over; exactly one must name a case.
        static std::expected<Condition, std::string> fromJson(const Json& json);

        friend bool operator==(const Condition&, const Condition&) = default;
    };

    // The state of the Mac that a trigger is judged against.
    struct Context {
        std::optional<int64_t> battery{};  // on the scale of `batteryBelow`; absent when unknown
        bool onBattery = false;
        bool online = false;
        std::set<std::string> running{};  // bundle ids of the running apps
        int64_t externalDisplays = 0;
        int64_t hour = 0;                // 0 to 23
    };

    std::string id;  // a UUID in upper-case canonical form
    Condition condition;
    bool enabled = true;

    MenuBarTrigger() = default;
    // A new, enabled trigger with a fresh UUID.
    explicit MenuBarTrigger(Condition condition);

    // A disabled trigger never holds.
    bool holds(const Context& context) const;

    Json toJson() const;
    // "id", "condition" and "enabled" are required.
    static std::expected<MenuBarTrigger, std::string> fromJson(const Json& json);

    friend bool operator==(const MenuBarTrigger&, const MenuBarTrigger&) = default;
};

// The shared coder writes and reads these records in the same forms.
template <>
struct Codec<MenuBarProfile> {
    static Json encode(const MenuBarProfile& value, const Coder&) { return value.toJson(); }
    static bool decode(const Json& json, const Coder&, MenuBarProfile& out);
};

template <>
struct Codec<MenuBarTrigger> {
    static Json encode(const MenuBarTrigger& value, const Coder&) { return value.toJson(); }
    static bool decode(const Json& json, const Coder&, MenuBarTrigger& out);
};

template <>
struct Codec<MenuBarTrigger::Condition> {
    static Json encode(const MenuBarTrigger::Condition& value, const Coder&) { return value.toJson(); }
    static bool decode(const Json& json, const Coder&, MenuBarTrigger::Condition& out);
};

}  // namespace norvo
