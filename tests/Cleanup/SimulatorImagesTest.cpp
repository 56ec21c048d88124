/*
 * Follows downloaded simulator images from the disk to their removal: finding the asset folders,
 * reading the registered runtimes, sorting settled images into installed and spare, building the
 * items to show, and deleting through an administrator prompt. The trees are laid out in temporary
 * folders, and shell scripts under the folder named by `KSTNORVO_TOOL_ROOT` answer for `xcrun` and
 * `osascript`. Paths are checked again at removal, so the tests cover refusal both when listing
 * and when deleting. An unknown list of runtimes is kept apart from an empty one throughout, since
 * only the second allows an image to be called spare.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using Image = Cleanup::DownloadedImage;
using Runtime = Cleanup::RegisteredRuntime;

// A fixed moment passed in as the current time, so that ages in the tests are exact and do not
// depend on the clock.
const Date imagesNow = Date::since1970(1'800'000'000);
const std::string iosKind = "com_apple_MobileAsset_iOSSimulatorRuntime";
const std::string watchKind = "com_apple_MobileAsset_watchOSSimulatorRuntime";

// An asset folder name: forty hexadecimal digits made of `digit`.
std::string assetName(char digit) {
    std::string name(40, digit);
    name.append(".asset");
    return name;
}

// Takes raw XML rather than a dictionary, so a test can also put a value of the wrong type under
// the key.
std::string imageProperties(const std::string& properties) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>MobileAssetProperties</key>)" +
           properties + "</dict></plist>";
}

// An empty version leaves its key out, while an empty build is still written as an empty string.
// The two stand for different cases: an image without a version is kept, one without a usable
// build is not.
std::string buildAndVersion(const std::string& build, const std::string& version) {
    std::string dictionary = "<dict><key>Build</key><string>" + build + "</string>";
    if (!version.empty()) dictionary += "<key>SimulatorVersion</key><string>" + version + "</string>";
    return imageProperties(dictionary + "</dict>");
}

// Lays out an asset folder with a disk image and its properties; returns its path.
fs::path writeImage(const fs::path& root, const std::string& kind, const std::string& asset,
                    const std::string& infoPlist, const std::string& restoreFile = "runtime.dmg") {
    const fs::path folder = root / kind / asset;
    fs::create_directories(folder / "AssetData" / "Restore");
    writeFileAtomically(folder / "AssetData" / "Restore" / restoreFile, "image");
    writeFileAtomically(folder / "Info.plist", infoPlist);
    return folder;
}

std::vector<std::string> imagePaths(const std::vector<Image>& images) {
    std::vector<std::string> paths;
    for (const auto& image : images) paths.push_back(image.path);
    return paths;
}

// The texts a shell's printf '%s\0' wrote.
std::vector<std::string> nulTerminated(std::string_view bytes) {
    std::vector<std::string> texts;
    // Each text ends at its NUL, and bytes after the last one are dropped. `a\0b\0` gives `a` and
    // `b`, and empty input gives an empty list.
    for (std::size_t end = bytes.find('\0'); end != std::string_view::npos; end = bytes.find('\0')) {
        texts.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    return texts;
}

TEST(ImagePaths, OnlyLowerCaseHexAssetFoldersOfARuntimeKind) {
    TempFolder folder;
    const fs::path root = folder / "Assets";
    const std::string hex = assetName('a');
    // Nearly all the refused paths are really created, so it is their form or file type that
    // refuses them and not their absence. Only the folder named with `e` is left out on purpose.
    fs::create_directories(root / iosKind / hex / "sub");
    fs::create_directories(root / iosKind / assetName('A'));
    fs::create_directories(root / "com_apple_MobileAsset_iOS17SimulatorRuntime" / hex);
    fs::create_directories(root / "com_apple_MobileAsset_SimulatorRuntime" / hex);
    writeFileAtomically(root / iosKind / assetName('b'), "a file");
    fs::create_symlink(root / iosKind / hex, root / iosKind / assetName('c'));
    fs::create_directories(root / iosKind / (std::string(39, 'd') + ".asset"));

    const std::string base = root.string();
    struct Case {
        std::string path;
        bool image;
    };
    // The path is judged as written: the one with `..` leads to the valid folder and is still
    // refused. The last case shows that the root must end at a slash, since `Assetsx` also begins
    // with `Assets`.
    const std::vector<Case> cases{
        {base + "/" + iosKind + "/" + hex, true},
        {base + "/" + iosKind + "/" + assetName('A'), false},  // upper-case hexadecimal
        {base + "/" + iosKind + "/" + hex + "/sub", false},     // a level too deep
        {base + "/" + iosKind + "/" + hex + "/", false},        // an empty third part
        {base + "/" + iosKind + "//" + hex, false},
        {base + "/" + iosKind + "/" + assetName('b'), false},  // a regular file
        {base + "/" + iosKind + "/" + assetName('c'), false},  // a link to an image folder
        {base + "/" + iosKind + "/" + std::string(39, 'd') + ".asset", false},
        {base + "/" + iosKind + "/" + assetName('e'), false},  // not there
        {base + "/com_apple_MobileAsset_iOS17SimulatorRuntime/" + hex, false},
        {base + "/com_apple_MobileAsset_SimulatorRuntime/" + hex, false},
        {base + "/" + iosKind + "/../" + iosKind + "/" + hex, false},
        {base + "x/" + iosKind + "/" + hex, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Cleanup::isDownloadedImage(c.path, base), c.image) << c.path;
    // The very path accepted above is refused under a different root.
    EXPECT_FALSE(Cleanup::isDownloadedImage(cases[0].path, (folder / "Other").string()));
    EXPECT_FALSE(Cleanup::isDownloadedImage(cases[0].path)) << "the system's root is the default";
}

TEST(ImagePaths, PlatformOfAKindFolder) {
    // The fixed start and end of the name are stripped, then known spellings are mapped. In the
    // doubled name both go twice, which leaves `IOS` and so `iOS`. A platform without a mapping,
    // such as `MacOS`, and a name without the fixed parts come back as they are.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"com_apple_MobileAsset_iOSSimulatorRuntime", "iOS"},
        {"com_apple_MobileAsset_appleTVOSSimulatorRuntime", "tvOS"},
        {"com_apple_MobileAsset_tvOSSimulatorRuntime", "tvOS"},
        {"com_apple_MobileAsset_watchOSSimulatorRuntime", "watchOS"},
        {"com_apple_MobileAsset_xrOSSimulatorRuntime", "visionOS"},
        {"com_apple_MobileAsset_XROSSimulatorRuntime", "visionOS"},
        {"com_apple_MobileAsset_visionOSSimulatorRuntime", "visionOS"},
        {"com_apple_MobileAsset_MacOSSimulatorRuntime", "MacOS"},
        {"com_apple_MobileAsset_com_apple_MobileAsset_IOSSimulatorRuntimeSimulatorRuntime", "iOS"},
        {"Other", "Other"},
    };
    for (const auto& [kind, platform] : cases) EXPECT_EQ(Cleanup::imagePlatform(kind), platform) << kind;
}

TEST(ImagePaths, FindsImagesWithADiskImageAndABuild) {
    TempFolder folder;
    const fs::path root = folder / "Assets";
    // Written before the folder with `a`, so that the order of the result below comes from sorting
    // and not from creation.
    const auto second = writeImage(root, iosKind, assetName('b'), buildAndVersion("21F79", "17.5"));
    const auto first = writeImage(root, iosKind, assetName('a'), buildAndVersion("21E213", ""));
    const auto watch = writeImage(root, watchKind, assetName('1'), buildAndVersion("21T575", "10.5"));
    // None of these is an image.
    writeImage(root, iosKind, assetName('C'), buildAndVersion("UPPER", "1"));
    // The extra level puts the files one folder too deep, and the asset folder above them has no
    // `Info.plist` of its own.
    writeImage(root, iosKind, assetName('c') + "/extra", buildAndVersion("DEEP", "1"));
    // From here each folder breaks one condition: no `.dmg` file, an unreadable property list, an
    // empty build, properties that are not a dictionary, a build that is not a string, a kind that
    // names no simulator runtime, and a file in place of a folder.
    writeImage(root, iosKind, assetName('d'), buildAndVersion("NODMG", "1"), "runtime.img");
    writeImage(root, iosKind, assetName('e'), "not a property list");
    writeImage(root, iosKind, assetName('f'), buildAndVersion("", "1"));
    writeImage(root, iosKind, assetName('9'), imageProperties("<string>flat</string>"));
    writeImage(root, iosKind, assetName('8'), imageProperties("<dict><key>Build</key><integer>5</integer></dict>"));
    writeImage(root, "com_apple_MobileAsset_Other", assetName('a'), buildAndVersion("KIND", "1"));
    writeFileAtomically(root / iosKind / assetName('7'), "a regular file");

    // The latest date among the folder, its Restore folder and the disk image counts.
    const Date old = imagesNow.adding(-86'400);
    // The whole tree is dated first and single entries after it; in the other order the tree's
    // date would overwrite them. For this image the disk image is newest, at 300 seconds past
    // `old`.
    testing::setModifiedTree(second, old);
    testing::setModified(second / "AssetData" / "Restore" / "runtime.dmg", old.adding(300));
    // Here the Restore folder is newest: 60 seconds past `old`, against 30 for the asset folder
    // and 0 for the disk image. The expected date is therefore +60, although the folder is dated
    // last.
    testing::setModifiedTree(first, old);
    testing::setModified(first / "AssetData" / "Restore", old.adding(60));
    testing::setModified(first, old.adding(30));

    const auto images = Cleanup::downloadedImages(root.string());
    ASSERT_EQ(imagePaths(images), (std::vector<std::string>{first.string(), second.string(), watch.string()}));
    // The image was written without a version and shows `?` instead of being left out.
    EXPECT_EQ(images[0], (Image{first.string(), "iOS", "21E213", "?", old.adding(60)}));
    EXPECT_EQ(images[1], (Image{second.string(), "iOS", "21F79", "17.5", old.adding(300)}));
    EXPECT_EQ(images[2].platform, "watchOS");
    EXPECT_EQ(images[2].version, "10.5");

    // A root that does not exist counts as holding no images and is not an error.
    EXPECT_TRUE(Cleanup::downloadedImages((folder / "missing").string()).empty());
}

TEST(ImageClasses, SettledImagesByTheirRuntimes) {
    // The age is in seconds before `imagesNow`; a negative one puts the date in the future.
    const auto image = [](const std::string& path, const std::string& build, double age) {
        return Image{path, "iOS", build, "17.5", imagesNow.adding(-age)};
    };
    // An image counts once it is at least 3,600 seconds old, so 3,599 is left out and 3,600 is in.
    // A date in the future gives a negative age and is left out too.
    const std::vector<Image> images{
        image("/r/young", "B1", 3'599),  // still settling
        image("/r/settled", "B1", 3'600),
        image("/r/future", "B1", -10),
        image("/r/mounted", "B1", 7'200),   // a runtime lies inside it
        image("/r/same", "B1", 7'200),      // a runtime's path is the image itself
        image("/r/sibling", "B1", 7'200),   // a runtime's path only begins with its text
        image("/r/other", "B2", 7'200),     // its build is registered, but not ready
        image("/r/unknown", "B3", 7'200),
    };
    // `B9` is no image's build, so those entries act through their paths alone. A runtime at or
    // below an image's path keeps it out of both lists, even with an empty state, because the
    // image is in use. `/r/siblingX` is not below `/r/sibling`, so that image stays. A build
    // counts as installed only when its runtime is `Ready`, which is why the image with `B2` is
    // spare.
    const std::vector<Runtime> runtimes{
        {"B1", "", "Ready"},
        {"B9", "/r/mounted/Contents/Resources/RuntimeRoot", "Ready"},
        {"B9", "/r/same", ""},
        {"B9", "/r/siblingX", "Ready"},
        {"B2", "", "Deleting"},
    };
    const auto classes = Cleanup::classifyImages(images, runtimes, imagesNow);
    EXPECT_EQ(imagePaths(classes.installed), (std::vector<std::string>{"/r/settled", "/r/sibling"}));
    EXPECT_EQ(imagePaths(classes.spare), (std::vector<std::string>{"/r/other", "/r/unknown"}));

    // With no runtimes nothing is in use or installed, so the mounted images become spare as well.
    // The young and the future one stay out, because age is judged apart from the runtimes.
    const auto unregistered = Cleanup::classifyImages(images, {}, imagesNow);
    EXPECT_TRUE(unregistered.installed.empty());
    EXPECT_EQ(imagePaths(unregistered.spare), (std::vector<std::string>{"/r/settled", "/r/mounted", "/r/same",
                                                                        "/r/sibling", "/r/other", "/r/unknown"}));
}

TEST(ImageClasses, TerminalCommandQuotesEveryPathForTheShell) {
    // Inside single quotes the shell expands nothing, so only the single quote itself needs care:
    // it closes the text, adds an escaped quote and opens the text again.
    EXPECT_EQ(Cleanup::terminalCommand({"/a b/c", "/d"}), "sudo rm -rf -- '/a b/c' '/d'");
    EXPECT_EQ(Cleanup::terminalCommand({"/it's"}), R"(sudo rm -rf -- '/it'\''s')");

    // The shell reads back exactly the paths given, however odd.
    const std::vector<std::string> paths{"/it's", "/a b", "/$HOME `id` \\ \"q\"", "/x'; rm -rf ~; '", "/new\nline"};
    const std::string command = Cleanup::terminalCommand(paths);
    const std::string prefix = "sudo rm -rf -- ";
    ASSERT_TRUE(command.starts_with(prefix));
    std::vector<uint8_t> output;
    // The quoted part of the command is given to `printf` instead of `rm`, so the shell parses it
    // exactly as a terminal would but deletes nothing. The texts are ended by NUL because one of
    // the paths holds a newline.
    ASSERT_EQ(Cleanup::runTool("/bin/sh", {"-c", "printf '%s\\0' " + command.substr(prefix.size())}, &output),
              std::nullopt);
    EXPECT_EQ(nulTerminated(std::string_view(reinterpret_cast<const char*>(output.data()), output.size())), paths);
}

// Points the tool lookup at a temporary folder that starts out without any tool. A test that does
// not call `fakeSimctl` therefore sees a machine without `xcrun`.
class ImageItems : public ::testing::Test {
protected:
    ImageItems() : toolRoot_("KSTNORVO_TOOL_ROOT", (folder_ / "tools").c_str()) {}

    // The fake answers only the exact question `simctl runtime list -j`. Any other arguments end
    // it with status 9, which the caller sees as a failing tool.
    void fakeSimctl(const std::string& script) const {
        testing::writeTool(folder_ / "tools", "/usr/bin/xcrun",
                           "[ \"$*\" = 'simctl runtime list -j' ] || exit 9\n" + script);
    }

    // Must stay above `toolRoot_`: members are set up in the order of their declaration, and the
    // tool root is a path inside this folder.
    TempFolder folder_;
    ScopedEnv toolRoot_;
};

TEST_F(ImageItems, GroupsWithTitlesCommandsAndTheBusyBuildTool) {
    // All three are 7,200 seconds old at `imagesNow` and so settled. Seen from 7,000 seconds
    // earlier, as at the end of the test, they are only 200 seconds old and no item is left.
    const std::vector<Image> images{
        {"/r/z", "iOS", "21F79", "17.5", imagesNow.adding(-7'200)},
        {"/r/y", "watchOS", "21T575", "10.5", imagesNow.adding(-7'200)},
        {"/r/it's", "iOS", "21E213", "17.4", imagesNow.adding(-7'200)},
    };
    const std::vector<Runtime> runtimes{{"21E213", "", "Ready"}};
    // The first argument names running programs. `Xcode` alone does not hold the items back;
    // `xcodebuild` does, as the second call shows.
    const auto items = Cleanup::simulatorImages({"Xcode"}, imagesNow, "/r", runtimes, images);
    ASSERT_EQ(items.size(), 2u);

    // The whole item is compared, so a change in either language's text or in the command shows up
    // here.
    Cleanup::Item installed;
    installed.id = "simulator-images-installed";
    installed.title = "Downloaded simulator images, already installed: iOS 17.4 (21E213)";
    installed.titleRu = "Скачанные образы симулятора, уже установлены: iOS 17.4 (21E213)";
    installed.paths = {"/r/it's"};
    installed.removal = Cleanup::Removal::admin;
    installed.after = "already installed: the runtime keeps its own copy; the Mac asks for your password";
    installed.afterRu = "уже установлены: у среды своя копия; Mac спросит пароль";
    installed.command = R"(sudo rm -rf -- '/r/it'\''s')";
    EXPECT_EQ(items[0], installed);

    // Neither of these builds is among the runtimes, so both images share one item.
    const auto& spare = items[1];
    EXPECT_EQ(spare.id, "simulator-images-spare");
    EXPECT_EQ(spare.title, "Downloaded simulator images, not installed: iOS 17.5 (21F79), watchOS 10.5 (21T575)");
    EXPECT_EQ(spare.titleRu, "Скачанные образы симулятора, не установлены: iOS 17.5 (21F79), watchOS 10.5 (21T575)");
    EXPECT_EQ(spare.after,
              "not installed: download again in Xcode → Settings → Components; the Mac asks for your password");
    EXPECT_EQ(spare.afterRu, "не установлены, можно скачать снова в Xcode → Settings → Components; Mac спросит пароль");
    EXPECT_EQ(spare.paths, (std::vector<std::string>{"/r/y", "/r/z"})) << "paths sorted, labels in image order";
    EXPECT_EQ(spare.command, "sudo rm -rf -- '/r/y' '/r/z'");
    EXPECT_FALSE(spare.recommended);
    EXPECT_FALSE(spare.bytes);

    // A running build does not hide the items: both are still listed, each with the reason why it
    // is skipped.
    const auto busy = Cleanup::simulatorImages({"xcodebuild"}, imagesNow, "/r", runtimes, images);
    ASSERT_EQ(busy.size(), 2u);
    for (const auto& item : busy) {
        EXPECT_EQ(item.skipped, "xcodebuild is running");
        EXPECT_EQ(item.skippedRu, "сейчас работает xcodebuild");
    }

    // Only settled images count; with none left there is no item.
    EXPECT_TRUE(Cleanup::simulatorImages({}, imagesNow.adding(-7'000), "/r", runtimes, images).empty());
}

TEST_F(ImageItems, LooksUpImagesAndRuntimesWhenNotGiven) {
    const fs::path root = folder_ / "Assets";
    const auto ready = writeImage(root, iosKind, assetName('a'), buildAndVersion("21F79", "17.5"));
    const auto spare = writeImage(root, watchKind, assetName('b'), buildAndVersion("21T575", "10.5"));
    // The files were only just written, so without set dates their age against `imagesNow` would
    // depend on the real clock.
    testing::setModifiedTree(ready, imagesNow.adding(-7'200));
    testing::setModifiedTree(spare, imagesNow.adding(-7'200));

    // Without the simulator control tool nothing can be said about the images.
    EXPECT_TRUE(Cleanup::simulatorImages({}, imagesNow, root.string()).empty());

    // The first runtime's path lies outside the images' root, so only its build ties it to an
    // image. The second is registered but not `Ready`, which leaves its image spare.
    fakeSimctl(R"(cat <<'JSON'
{"A": {"build": "21F79", "state": "Ready", "path": "/Library/Developer/CoreSimulator/Volumes/iOS_21F79"},
 "B": {"build": "21T575", "state": "Deleting"}}
JSON)");
    const auto items = Cleanup::simulatorImages({}, imagesNow, root.string());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].paths, (std::vector<std::string>{ready.string()}));
    EXPECT_EQ(items[1].paths, (std::vector<std::string>{spare.string()}));

    // An empty object is a valid answer that no runtime is registered, so both images are spare.
    fakeSimctl("echo '{}'");
    const auto unregistered = Cleanup::simulatorImages({}, imagesNow, root.string());
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0].id, "simulator-images-spare");
    EXPECT_EQ(unregistered[0].paths, (std::vector<std::string>{ready.string(), spare.string()}));

    // A list is not the expected form, so the answer counts as unknown and no item is offered.
    // Taking it for an empty answer would call installed images spare.
    fakeSimctl("echo '[]'");
    EXPECT_TRUE(Cleanup::simulatorImages({}, imagesNow, root.string()).empty());
    EXPECT_TRUE(Cleanup::simulatorImages({}, imagesNow, (folder_ / "none").string()).empty());
}

TEST_F(ImageItems, RegisteredRuntimesFromTheToolOrNothing) {
    EXPECT_EQ(Cleanup::registeredRuntimes(), std::nullopt) << "no tool";

    // Only `build` is required. `K2` gets empty texts for its missing path and state, while `K3`
    // without a build and `K4` with a number for one are passed over without spoiling the rest.
    fakeSimctl(R"(cat <<'JSON'
{"K1": {"build": "21F79", "path": "/p", "state": "Ready"},
 "K2": {"build": "21T575"},
 "K3": {"version": "17.0"},
 "K4": {"build": 17, "state": "Ready"}}
JSON)");
    auto runtimes = Cleanup::registeredRuntimes();
    ASSERT_TRUE(runtimes);
    // Sorted here so that the comparison does not depend on the order in which the entries come
    // back.
    std::sort(runtimes->begin(), runtimes->end(), [](const Runtime& a, const Runtime& b) { return a.build < b.build; });
    EXPECT_EQ(*runtimes, (std::vector<Runtime>{{"21F79", "/p", "Ready"}, {"21T575", "", ""}}));

    // The text printed is well formed, but the exit status decides: output of a failed run is not
    // used.
    fakeSimctl("echo '{\"K1\": {\"build\": \"X\"}}'; exit 1");
    EXPECT_EQ(Cleanup::registeredRuntimes(), std::nullopt) << "a failing tool";

    // One entry that is not an object (`K2` is 5) makes the whole answer unusable, unlike an entry
    // that merely lacks a build.
    for (const char* answer : {"[]", R"({"K1": {"build": "X"}, "K2": 5})", "nonsense", ""})
        EXPECT_EQ(Cleanup::parseRegisteredRuntimes(answer), std::nullopt) << answer;
    // An empty object gives an empty list and not `nullopt`; callers treat the two differently.
    EXPECT_EQ(Cleanup::parseRegisteredRuntimes("{}"), std::vector<Runtime>{});
}

// The removal script as the administrator prompt must receive it.
const std::string expectedRemovalScript =
    "on run argv\n"
    "    set cmd to \"/bin/rm -rf --\"\n"
    "    repeat with p in argv\n"
    "        set cmd to cmd & \" \" & quoted form of (p as text)\n"
    "    end repeat\n"
    "    do shell script cmd with administrator privileges with prompt \"Kestu Velsar: remove downloaded simulator "
    "images\"\n"
    "end run";

// Provides two valid image folders of different kinds and a fake `osascript` that can be given any
// behaviour. Removal takes no current time, so the folders need no set dates.
class ImageRemoval : public ::testing::Test {
protected:
    ImageRemoval() : toolRoot_("KSTNORVO_TOOL_ROOT", (folder_ / "tools").c_str()) {
        // A quote in the root shows in the Terminal command.
        root_ = (folder_ / "it's Assets").string();
        first_ = writeImage(root_, iosKind, assetName('a'), buildAndVersion("A", "1")).string();
        second_ = writeImage(root_, watchKind, assetName('b'), buildAndVersion("B", "1")).string();
    }

    // A stand-in for the prompt that records its arguments, then runs `body` with the paths
    // as its own arguments.
    fs::path fakeOsascript(const std::string& body) const {
        // The arguments are recorded before `body` runs, so they are kept even if it fails. `shift
        // 2` then drops `-e` and the script text, which leaves just the paths in `$@`.
        return testing::writeTool(folder_ / "tools", "/usr/bin/osascript",
                                  "printf '%s\\0' \"$@\" > '" + (folder_ / "arguments").string() +
                                      "'\nshift 2\n" + body);
    }

    // An empty list also stands for a prompt that was never started, since the file is then
    // missing.
    std::vector<std::string> argumentsSeen() const {
        return nulTerminated(readFile(folder_ / "arguments").value_or(""));
    }

    // Comes first because the tool root and the image paths are all built inside it.
    TempFolder folder_;
    ScopedEnv toolRoot_;
    std::string root_;
    std::string first_;
    std::string second_;
};

TEST_F(ImageRemoval, RemovesTheValidPathsInOnePromptAndRefusesTheRest) {
    fakeOsascript("rm -rf -- \"$@\"");
    const std::string outside = (folder_ / "elsewhere").string();
    fs::create_directories(outside);
    // Created on disk like `outside`, so the refusal rests on the upper-case name alone and the
    // checks at the end can show that the folder was left in place.
    const std::string upper = root_ + "/" + iosKind + "/" + assetName('A');
    fs::create_directories(upper);

    // Refused and valid paths are mixed on purpose. The errors keep the order given, and one bad
    // path does not stop the valid ones from being removed.
    const auto errors = Cleanup::removeSimulatorImages({outside, first_, upper, second_}, root_);
    EXPECT_EQ(errors, (std::vector<std::string>{outside + ": refused (not a downloaded simulator image)",
                                                upper + ": refused (not a downloaded simulator image)"}));
    // A single call carries both valid paths. They follow the script as separate arguments and are
    // not pasted into its text; the script itself quotes each one for the shell that runs `rm`.
    EXPECT_EQ(argumentsSeen(), (std::vector<std::string>{"-e", expectedRemovalScript, first_, second_}));
    EXPECT_FALSE(fs::exists(first_));
    EXPECT_FALSE(fs::exists(second_));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(upper));
}

TEST_F(ImageRemoval, AFailedPromptGivesTheTerminalCommand) {
    const auto tool = fakeOsascript("exit 1");
    const auto errors = Cleanup::removeSimulatorImages({first_, second_}, root_);
    // The failure text joins the arguments plainly, so here the quote in the root stands
    // unescaped. In the Terminal command after it, the same quote has to appear as `'\''`.
    const std::string run = tool.string() + " -e " + expectedRemovalScript + " " + first_ + " " + second_;
    const std::string quotedRoot = (folder_ / R"(it'\''s Assets)").string();
    const std::string command = "sudo rm -rf -- '" + quotedRoot + "/" + iosKind + "/" + assetName('a') + "' '" +
                                quotedRoot + "/" + watchKind + "/" + assetName('b') + "'";
    EXPECT_EQ(errors, (std::vector<std::string>{run + " failed (1) — in Terminal: " + command}));
    EXPECT_TRUE(fs::exists(first_));

    // Where there is no prompt at all (as on Linux) the runner's own text leads.
    fs::remove(tool);
    // A tool that did not start is named by its path alone, without script or arguments, but the
    // same advice with the Terminal command follows.
    EXPECT_EQ(Cleanup::removeSimulatorImages({first_}, root_),
              (std::vector<std::string>{tool.string() + " did not start — in Terminal: " +
                                        Cleanup::terminalCommand({first_})}));
}

TEST_F(ImageRemoval, APathLeftBehindIsReportedOnce) {
    // The stand-in removes only its last argument.
    fakeOsascript("for p; do last=$p; done; rm -rf -- \"$last\"");
    const std::string third = writeImage(root_, watchKind, assetName('c'), buildAndVersion("C", "1")).string();
    // The fake ends with status 0 although two folders remain, so success is judged by looking at
    // the disk. Only the first path left behind is named. The command still lists all three, which
    // is harmless because `rm -f` passes over a missing path.
    const auto errors = Cleanup::removeSimulatorImages({first_, second_, third}, root_);
    EXPECT_EQ(errors, (std::vector<std::string>{first_ + ": still there (macOS protects it) — in Terminal: " +
                                                Cleanup::terminalCommand({first_, second_, third})}));
    EXPECT_FALSE(fs::exists(third));
}

TEST_F(ImageRemoval, NoValidPathMeansNoPrompt) {
    fakeOsascript("rm -rf -- \"$@\"");
    // The link has a valid name in a valid place and leads to a real image, but it is refused
    // because it is not a folder itself.
    const std::string link = root_ + "/" + iosKind + "/" + assetName('d');
    fs::create_symlink(first_, link);
    EXPECT_EQ(Cleanup::removeSimulatorImages({link, first_ + "/AssetData"}, root_),
              (std::vector<std::string>{link + ": refused (not a downloaded simulator image)",
                                        first_ + "/AssetData: refused (not a downloaded simulator image)"}));
    // The fake writes this file whenever it is started, so its absence proves that no prompt
    // appeared.
    EXPECT_FALSE(fs::exists(folder_ / "arguments"));
    // Nothing to remove is not an error, and it must not bring up a password prompt either.
    EXPECT_TRUE(Cleanup::removeSimulatorImages({}, root_).empty());
    EXPECT_FALSE(fs::exists(folder_ / "arguments"));
    EXPECT_TRUE(fs::exists(first_));
}

}  // namespace
}  // namespace norvo
