// App bundles for the uninstaller's tests: folders "<Name>.app" with an XML Info.plist.
#pragma once
#include "NorvoCore/Cleanup/InstalledApps.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace norvo::testing {

using BundleKeys = std::map<std::string, std::string>;

// Creates the bundle folder and, unless `keys` is empty, Contents/Info.plist holding the
// keys as texts (no XML escaping: keep the values plain).
inline void writeBundle(const std::filesystem::path& bundle, const BundleKeys& keys) {
    std::filesystem::create_directories(bundle / "Contents");
    if (keys.empty()) return;
    std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)";
    for (const auto& [key, value] : keys) plist += "<key>" + key + "</key><string>" + value + "</string>";
    plist += "</dict></plist>\n";
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary) << plist;
}

inline void writeBundle(const std::filesystem::path& bundle, const std::string& identifier) {
    writeBundle(bundle, BundleKeys{{"CFBundleIdentifier", identifier}});
}

// An app record as the listing makes it, with the fields the uninstaller's rules look at.
inline Uninstall::App makeApp(std::string name, std::string path, std::optional<std::string> bundleID = std::nullopt,
                              std::optional<int64_t> bytes = std::nullopt) {
    Uninstall::App app;
    app.name = std::move(name);
    app.path = std::move(path);
    app.bundleID = std::move(bundleID);
    app.bytes = bytes;
    return app;
}

}  // namespace norvo::testing
