/*
 * Checks how DiskUsage::kind judges a path for a given home: how safe it is to delete, which label
 * it gets, which action is offered and whether the label names the item by itself. The cases are
 * table rows that check runs one by one after putting the home in place of the tilde. Apps in the
 * applications folders are judged by the identifier in their property list, so that test first
 * writes real bundles into a temporary folder. The last test covers the fixed lists and the shared
 * set of labels.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Disks/ExcludedApps.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norvo {
namespace {

using Case = DiskUsage::Action::Case;
using Safety = DiskUsage::Safety;
using testing::TempFolder;

// Written out in full, because check compares the payload of a settings action with it character
// by character.
constexpr std::string_view storagePane = "x-apple.systempreferences:com.apple.settings.Storage";
constexpr std::string_view accountPane = "x-apple.systempreferences:com.apple.systempreferences.AppleIDSettings";

struct Expected {
    std::string path;  // "~" stands for the home folder
    Safety safety;
    std::string what;
    Case action;
    // Expected result of namesItself(). Labels that fit many items, such as Cache or App, have
    // false here; the tables use twelve such labels, the same number as genericLabels() holds.
    bool namesItself;
    std::string_view settings = {};  // the address of a settings action; other actions carry the path
};

// Only a tilde at the very start is replaced, so the ones inside com~apple~CloudDocs stay. A lone
// tilde becomes the home itself, and the empty path is returned unchanged.
std::string expanded(const std::string& path, const std::string& home) {
    return path.starts_with("~") ? home + path.substr(1) : path;
}

// Uses EXPECT throughout, so a wrong row reports all its differing fields and the rows after it
// still run; the trace adds the path to each message.
void check(const Expected& expected, const std::string& home) {
    const std::string path = expanded(expected.path, home);
    SCOPED_TRACE(path);
    const DiskUsage::Kind kind = DiskUsage::kind(path, home);
    EXPECT_EQ(kind.safety, expected.safety);
    EXPECT_EQ(kind.what, expected.what);
    EXPECT_EQ(kind.action.which, expected.action);
    EXPECT_EQ(kind.namesItself(), expected.namesItself);
    // What the payload holds depends on the action: an address for settings, the path itself for
    // reveal and uninstall, and nothing for cleanup and none.
    switch (expected.action) {
    case Case::settings: EXPECT_EQ(kind.action.payload, expected.settings); break;
    case Case::reveal:
    case Case::uninstall: EXPECT_EQ(kind.action.payload, path); break;
    case Case::cleanup:
    case Case::none: EXPECT_EQ(kind.action.payload, ""); break;
    }
    // These texts only have to exist, so their wording can change without touching the tables.
    EXPECT_FALSE(kind.whatRu.empty());
    EXPECT_FALSE(kind.how.empty());
    EXPECT_FALSE(kind.howRu.empty());
}

// A path can fit several rules and the first that fits decides, so moving a rule changes results.
// ~/.gradle/caches also lies in a hidden folder but counts as Gradle caches. Docker.raw below
// Library/Containers is app data, while the one in ~/VMs is a virtual disk. x.dmg in Preferences
// stays account data, while Setup.DMG in Downloads is an installer before it is a download.
TEST(DiskUsageKinds, TheRulesInTheirOrder) {
    using enum Safety;
    // Many rows have a near twin that shows where a rule ends: CachesOld beside Caches, pods
    // beside Pods, /System/ with its slash beside /System. Rows such as old.zip in the Trash show
    // that a rule also covers what lies inside the folder. A path that no rule fits, even the
    // empty one, ends as Your files to review.
    const std::vector<Expected> table{
        // The space the walk did not count, and only that exact path.
        {"/System", keep, "macOS, swap, snapshots, other users and the folders not counted", Case::settings, true,
         storagePane},
        {"/System/Library", review, "Your files", Case::reveal, false},
        {"/System/", review, "Your files", Case::reveal, false},
        // The Trash comes before the hidden folders of the home.
        {"~/.Trash", safe, "Trash", Case::reveal, true},
        {"~/.Trash/old.zip", safe, "Trash", Case::reveal, true},
        {"/Volumes/Backup/.Trashes", safe, "Trash", Case::reveal, true},
        {"~/.TrashOld", review, "Data of a command-line tool (hidden folder)", Case::reveal, false},
        // Developer caches, and what lies inside them.
        {"~/Library/Developer/Xcode/DerivedData", safe, "Xcode build data", Case::cleanup, true},
        {"~/Library/Developer/Xcode/DerivedData/App-abc/Build", safe, "Xcode build data", Case::cleanup, true},
        {"~/Library/Developer/CoreSimulator/Caches", safe, "Simulator caches", Case::cleanup, true},
        {"~/Library/Developer/Xcode/iOS DeviceSupport/18.1", safe, "iOS device symbols", Case::cleanup, true},
        {"~/Library/Developer/Xcode/watchOS DeviceSupport", safe, "watchOS device symbols", Case::cleanup, true},
        {"~/.npm", safe, "npm cache", Case::cleanup, true},
        {"~/.gradle/caches", safe, "Gradle caches", Case::cleanup, true},
        {"~/.cache/pip", safe, "Tool caches", Case::cleanup, true},
        {"~/.cargo/registry", safe, "Rust packages", Case::cleanup, true},
        {"~/go/pkg/mod", safe, "Go modules", Case::cleanup, true},
        {"~/.m2/repository", safe, "Maven packages", Case::cleanup, true},
        {"~/.pub-cache", safe, "Dart packages", Case::cleanup, true},
        {"~/.cocoapods/repos", safe, "CocoaPods specs", Case::cleanup, true},
        {"~/.gradle", review, "Data of a command-line tool (hidden folder)", Case::reveal, false},
        {"~/.ssh", review, "Data of a command-line tool (hidden folder)", Case::reveal, false},
        {"~/go/pkg", review, "Your files", Case::reveal, false},
        // Caches and logs of the account; a sibling whose name only begins alike is not inside.
        {"~/Library/Caches/com.example.app", safe, "Cache", Case::cleanup, false},
        {"~/Library/Caches", safe, "Cache", Case::cleanup, false},
        {"~/Library/CachesOld", keep, "Settings and system data of your account", Case::reveal, false},
        {"~/Library/Logs/DiagnosticReports", safe, "Logs", Case::reveal, true},
        // Build folders wherever they lie.
        {"~/src/app/DerivedData", safe, "Build folder of a project", Case::cleanup, true},
        {"~/Documents/app/node_modules", safe, "Build folder of a project", Case::cleanup, true},
        {"/opt/project/.build", safe, "Build folder of a project", Case::cleanup, true},
        {"/opt/project/Pods", safe, "Build folder of a project", Case::cleanup, true},
        {"/opt/project/pods", review, "Your files", Case::reveal, false},
        {"~/Library/Application Support/MobileSync/Backup", review, "iPhone and iPad backups", Case::reveal, true},
        {"~/Library/Developer/Xcode/Archives", review, "Xcode archives", Case::reveal, true},
        {"~/Library/Developer/CoreSimulator/Devices", review, "Simulator devices", Case::reveal, true},
        {"~/Library/Developer", keep, "Settings and system data of your account", Case::reveal, false},
        // Media libraries: the library suffix in its exact case only.
        {"~/Pictures/Photos Library.photoslibrary", keep, "Photos library", Case::reveal, true},
        {"/Volumes/Photos/Old.photoslibrary", keep, "Photos library", Case::reveal, true},
        {"~/Pictures/Old.PhotosLibrary", review, "Your files", Case::reveal, false},
        {"~/Music/Music/Media.localized", keep, "Music library", Case::reveal, true},
        {"~/Music/iTunes", keep, "Music library", Case::reveal, true},
        {"~/Music", review, "Your files", Case::reveal, false},
        // Data the owner must not delete by hand.
        {"~/Library/Mail/V10", keep, "Mail", Case::settings, true, storagePane},
        {"~/Library/Messages/Attachments", keep, "Messages attachments", Case::settings, true, storagePane},
        {"~/Library/Mobile Documents/com~apple~CloudDocs", keep, "iCloud Drive", Case::settings, true, accountPane},
        {"~/Library/CloudStorage/GoogleDrive-a", keep, "Cloud drive (Google Drive, OneDrive, Dropbox…)", Case::reveal,
         true},
        {"~/Library/Containers/com.docker.docker/Data/vms/0/data/Docker.raw", keep, "App data (sandboxed apps)",
         Case::reveal, false},
        {"~/Library/Group Containers/group.com.example", keep, "App data (sandboxed apps)", Case::reveal, false},
        {"~/Library/Application Support/Slack", keep, "App data", Case::reveal, false},
        {"~/Library/Application Support", keep, "App data", Case::reveal, false},
        {"~/Library", keep, "Settings and system data of your account", Case::reveal, false},
        {"~/Library/Preferences/x.dmg", keep, "Settings and system data of your account", Case::reveal, false},
        // Virtual disks: extensions in any case, the Docker disk by its exact name.
        {"~/VMs/Docker.raw", review, "Virtual machine disk", Case::reveal, false},
        {"~/Virtual Machines/Windows.UTM", review, "Virtual machine disk", Case::reveal, false},
        {"/Volumes/Fast/disk.qcow2", review, "Virtual machine disk", Case::reveal, false},
        {"/Volumes/Fast/docker.raw", review, "Your files", Case::reveal, false},
        // The applications folders themselves, and a plain folder among the apps.
        {"/Applications", review, "Apps", Case::reveal, false},
        {"~/Applications", review, "Apps", Case::reveal, false},
        {"/Applications/Utilities", review, "Your files", Case::reveal, false},
        {"~/Downloads/Tool.app", review, "Downloads", Case::reveal, false},
        // Indexes and backups of whole disks.
        {"/.Spotlight-V100", keep, "Disk index kept by macOS", Case::none, true},
        {"/Volumes/Fast/.fseventsd", keep, "Disk index kept by macOS", Case::none, true},
        {"/.DocumentRevisions-V100", keep, "Disk index kept by macOS", Case::none, true},
        {"/Volumes/TM/Backups.backupdb", keep, "Time Machine backups", Case::reveal, true},
        {"/Volumes/TM/Mac.sparsebundle", keep, "Time Machine backups", Case::reveal, true},
        {"/Volumes/TM/Phone.BACKUP", keep, "Time Machine backups", Case::reveal, true},
        // A name whose only dot is its first character has no extension.
        {"/Volumes/TM/.backup", review, "Your files", Case::reveal, false},
        {"~/.backup", review, "Data of a command-line tool (hidden folder)", Case::reveal, false},
        {"~/.claude/projects", review, "Data of a command-line tool (hidden folder)", Case::reveal, false},
        {"~/Documents/Research.dtBase2", keep, "Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
         Case::reveal, false},
        {"~/Movies/Edit.fcpbundle", keep, "Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
         Case::reveal, false},
        // Installers: extensions in any case, but never inside an app bundle.
        {"~/Downloads/Setup.DMG", safe, "Installer", Case::reveal, false},
        {"/Volumes/Fast/ubuntu.iso", safe, "Installer", Case::reveal, false},
        {"/opt/Tool.app/Contents/Resources/disk.dmg", review, "Your files", Case::reveal, false},
        {"~/Downloads/Tool.app/Contents/Resources/x.pkg", review, "Downloads", Case::reveal, false},
        {"~/Downloads", review, "Downloads", Case::reveal, false},
        {"~/Downloads/movie.mp4", review, "Downloads", Case::reveal, false},
        {"~/DownloadsOld", review, "Your files", Case::reveal, false},
        {"~/Documents", review, "Your files", Case::reveal, false},
        {"~", review, "Your files", Case::reveal, false},
        {"/", review, "Your files", Case::reveal, false},
        {"", review, "Your files", Case::reveal, false},
    };
    for (const auto& expected : table) check(expected, "/Users/a");
}

TEST(DiskUsageKinds, TheHomeIsJoinedAsText) {
    // The rules join the home and the suffix as given: another home finds nothing of the first.
    EXPECT_EQ(DiskUsage::kind("/Users/a/Library/Caches/x", "/Users/b").what, "Your files");
    // /Users/ab begins with the text /Users/a, but the joined path /Users/a/Library/Caches doesn't
    // match it.
    EXPECT_EQ(DiskUsage::kind("/Users/ab/Library/Caches", "/Users/a").what, "Your files");
    EXPECT_EQ(DiskUsage::kind("/Users/b/Library/Caches/x", "/Users/b").what, "Cache");
}

// A binary property list holding one dictionary entry of ASCII texts (each below 128 bytes).
std::string binaryPlist(const std::string& key, const std::string& value) {
    // A text object starts with a marker whose low four bits hold the length. The value 15 there
    // means that the length follows as an integer of its own, so only texts below 15 characters
    // fit the short form. CFBundleIdentifier has 18 and takes the long one: 5F 10 12.
    const auto text = [](const std::string& ascii) {
        std::string object;
        if (ascii.size() < 15) {
            object += static_cast<char>(0x50 | ascii.size());
        } else {
            object += "\x5F\x10";
            object += static_cast<char>(ascii.size());
        }
        return object + ascii;
    };
    std::string data = "bplist00";
    // Filled in the order the objects are written, because an object's index here is the number by
    // which others refer to it. The dictionary is object 0 and starts at 8, right after the
    // header.
    std::vector<size_t> offsets{data.size()};
    // A dictionary with one pair, whose key is object 1 and whose value is object 2. It takes
    // three bytes, so the key starts at 11.
    data += "\xD1\x01\x02";
    offsets.push_back(data.size());
    data += text(key);
    offsets.push_back(data.size());
    data += text(value);
    const size_t table = data.size();
    // One byte per offset is enough: with a key below 128 bytes, the value starts at 11 + 3 + 127
    // = 141 at the latest.
    for (const size_t offset : offsets) data += static_cast<char>(offset);
    // The trailer begins here and has 32 bytes: these eight, then three numbers of eight bytes
    // each. The two ones say that offsets and object references are one byte wide. The zeros are
    // made by count because a literal would end at its first zero.
    data += std::string(6, '\0') + "\x01\x01";
    // Number of objects, index of the top object and position of the offset table, each written
    // with its highest byte first.
    for (const uint64_t number : {uint64_t{3}, uint64_t{0}, uint64_t{table}})
        for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((number >> shift) & 0xFF);
    return data;
}

// The body goes into the top dictionary without escaping, so it has to be valid XML already.
std::string xmlPlist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           body + "</dict></plist>";
}

// An app counts as part of macOS only if its property list can be read and its identifier is
// exactly one of the excluded ones. If the identifier is missing, unreadable or not a string, the
// app can still be uninstalled. Missing.app is in the table but is never written, which covers a
// bundle that doesn't exist.
TEST(DiskUsageKinds, AppBundlesByTheirIdentifier) {
    EXPECT_EQ(Uninstall::excludedBundleIDs(), (std::set<std::string>{"com.apple.Safari", "com.plend.KestuNorvo"}));

    TempFolder home;
    const std::string h = home.path().string();
    home.write("Applications/Safari.app/Contents/Info.plist",
               xmlPlist("<key>CFBundleIdentifier</key><string>com.apple.Safari</string>"));
    // Binary form, while Safari above uses XML, so both formats have to lead to the same result.
    home.write("Applications/KestuNorvo.app/Contents/Info.plist",
               binaryPlist("CFBundleIdentifier", "com.plend.KestuNorvo"));
    home.write("Applications/Editor.app/Contents/Info.plist", binaryPlist("CFBundleIdentifier", "com.example.Editor"));
    // Differs from the excluded identifier only in the case of one letter, so the comparison has
    // to respect case.
    home.write("Applications/Other.app/Contents/Info.plist",
               xmlPlist("<key>CFBundleIdentifier</key><string>com.apple.safari</string>"));
    home.write("Applications/Number.app/Contents/Info.plist",
               xmlPlist("<key>CFBundleIdentifier</key><integer>5</integer>"));
    // Ends in the middle of a key, so parsing has to fail without taking the whole lookup down.
    home.write("Applications/Broken.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>");
    // One folder deeper than the others: an app in a subfolder of Applications is judged by its
    // identifier too.
    home.write("Applications/Tools/Deep.app/Contents/Info.plist",
               xmlPlist("<key>CFBundleIdentifier</key><string>com.apple.Safari</string>"));
    home.write("Applications/Bare.app/Contents/MacOS/Bare", "");
    home.write("Applications/Safari.app/Contents/Resources/Setup.dmg", "");
    // Carries an excluded identifier but lies outside the applications folders, so the rule for
    // Downloads decides.
    home.write("Downloads/Safari.app/Contents/Info.plist",
               xmlPlist("<key>CFBundleIdentifier</key><string>com.apple.Safari</string>"));

    using enum Safety;
    const std::vector<Expected> table{
        {"~/Applications/Safari.app", keep, "Part of macOS", Case::none, true},
        {"~/Applications/KestuNorvo.app", keep, "Part of macOS", Case::none, true},
        {"~/Applications/Tools/Deep.app", keep, "Part of macOS", Case::none, true},
        {"~/Applications/Editor.app", review, "App", Case::uninstall, false},
        {"~/Applications/Other.app", review, "App", Case::uninstall, false},
        {"~/Applications/Number.app", review, "App", Case::uninstall, false},
        {"~/Applications/Broken.app", review, "App", Case::uninstall, false},
        {"~/Applications/Bare.app", review, "App", Case::uninstall, false},
        {"~/Applications/Missing.app", review, "App", Case::uninstall, false},
        // An image inside a bundle is no installer; outside the special folders it is the owner's.
        {"~/Applications/Safari.app/Contents/Resources/Setup.dmg", review, "Your files", Case::reveal, false},
        {"~/Applications/Tools", review, "Your files", Case::reveal, false},
        {"~/Downloads/Safari.app", review, "Downloads", Case::reveal, false},
    };
    for (const auto& expected : table) check(expected, h);
}

TEST(DiskUsageKinds, StaticListsAndLabels) {
    const auto caches = DiskUsage::developerCacheFolders();
    // Guards front() and back() below, which need a list that isn't empty. Those two also fix the
    // order at both ends.
    ASSERT_EQ(caches.size(), 12u);
    EXPECT_EQ(caches.front().folder, "Library/Developer/Xcode/DerivedData");
    EXPECT_EQ(caches.back().whatRu, "Спецификации CocoaPods");
    // Only the number of entries is fixed for these lists, so adding one means changing its count
    // here.
    EXPECT_EQ(DiskUsage::buildFolderNames().size(), 4u);
    EXPECT_EQ(DiskUsage::virtualDiskExtensions().size(), 7u);
    EXPECT_EQ(DiskUsage::appLibraryExtensions().size(), 6u);
    EXPECT_EQ(DiskUsage::installerExtensions().size(), 5u);
    EXPECT_EQ(DiskUsage::Kind::genericLabels().size(), 12u);

    // Built once, also when several threads ask first.
    std::vector<const std::set<std::string>*> seen(8);
    std::vector<std::thread> threads;
    // index is captured by value because the loop changes it while the threads run.
    for (size_t index = 0; index < seen.size(); ++index)
        threads.emplace_back([&seen, index] { seen[index] = &DiskUsage::Kind::genericLabels(); });
    // All threads have to be joined before seen is read. The addresses are compared rather than
    // the contents, since a second set with equal labels would otherwise go unnoticed.
    for (auto& thread : threads) thread.join();
    for (const auto* labels : seen) EXPECT_EQ(labels, &DiskUsage::Kind::genericLabels());
}

}  // namespace
}  // namespace norvo
