/*
 * Decides from a path what a file or folder is, how safely it can go and which action fits.
 * DiskUsage::kind splits the path into its name, its extension and the rest after the home folder,
 * then tries its rules from top to bottom and returns at the first match, so special places have
 * to come before the broader ones that contain them. The matching rule picks a row of texts in
 * English and Russian, which made copies into the result. Nearly all rules look at the path text
 * alone; the one for app bundles also reads a property list. The name lists behind the rules are
 * handed out through accessors as well.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Disks/ExcludedApps.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"

#include <algorithm>
#include <string>

namespace norvo {
namespace {

// The kinds in the order their rules are tried; the developer caches take their names
// from their own list.
enum class Rule {
    // The values serve as indexes into texts, so a new rule needs a row there at the same
    // position.
    system,
    trash,
    // Its row in texts has no names; kind fills them in from the matching cache folder.
    developerCache,
    cache,
    logs,
    buildFolder,
    mobileSync,
    archives,
    simulatorDevices,
    photos,
    music,
    mail,
    messages,
    iCloudDrive,
    cloudStorage,
    sandboxedAppData,
    appData,
    // Takes what is left of ~/Library after the more exact rules. The advice and growth walks look
    // inside folders of this kind.
    accountData,
    virtualDisk,
    partOfSystem,
    app,
    apps,
    diskIndex,
    timeMachine,
    hiddenTool,
    appLibrary,
    installer,
    downloads,
    // The fallback when no other rule matches.
    yourFiles,
};

// The views point at string literals, which live as long as the program.
struct Texts {
    std::string_view what, whatRu, how, howRu;
};

// One row for each Rule, in the same order: Rule::trash has the value 1 and takes the second row.
// The what texts are more than display text. The walks in DiskUsageAdvice.cpp compare them with
// their own copies of "Your files" and of the account data label, and genericLabelList repeats
// twelve of them, so a changed wording has to be changed there too.
constexpr Texts texts[] = {
    // system
    {"macOS, swap, snapshots, other users and the folders not counted",
     "macOS, своп, снимки, другие пользователи и непосчитанные папки",
     "macOS manages its part; local Time Machine snapshots are freed by macOS itself when space runs low. Folders not counted (Desktop, Documents, app data, Mail…) are in here too: allow them to see their sizes.",
     "Свою часть ведёт macOS; локальные снимки Time Machine она удаляет сама, когда места мало. Сюда же входят непосчитанные папки («Рабочий стол», «Документы», данные программ, «Почта»…): разрешите их, чтобы увидеть размеры."},
    // trash
    {"Trash",
     "Корзина",
     "Empty the Trash in Finder.",
     "Очистите Корзину в Finder."},
    // developerCache
    {"",
     "",
     "Rebuilt or downloaded again when needed. Remove in Clean up.",
     "Пересоберётся или скачается заново. Удаляется в «Очистке»."},
    // cache
    {"Cache",
     "Кэш",
     "Apps rebuild their caches. Clean up removes the developer ones; others: quit the app, then move the folder to the Trash.",
     "Программы пересоздают кэш сами. Кэши разработки удаляет «Очистка»; остальные — закройте программу и перенесите папку в Корзину."},
    // logs
    {"Logs",
     "Журналы",
     "Old logs can go.",
     "Старые журналы можно удалить."},
    // buildFolder
    {"Build folder of a project",
     "Папка сборки проекта",
     "Restored by npm install / swift build / pod install. Clean up removes idle ones.",
     "Восстановится через npm install / swift build / pod install. Неиспользуемые удаляет «Очистка»."},
    // mobileSync
    {"iPhone and iPad backups",
     "Резервные копии iPhone и iPad",
     "Delete old backups in Finder → your device → Manage Backups, never in this folder.",
     "Старые копии удаляйте в Finder → устройство → «Управлять резервными копиями», не в этой папке."},
    // archives
    {"Xcode archives",
     "Архивы Xcode",
     "Needed to read crash reports of builds you shipped. Delete old ones in Xcode → Window → Organizer.",
     "Нужны, чтобы читать отчёты о сбоях выпущенных сборок. Старые удаляйте в Xcode → Window → Organizer."},
    // simulatorDevices
    {"Simulator devices",
     "Устройства симуляторов",
     "Each holds its apps and data. Delete unused ones in Xcode → Window → Devices and Simulators; Clean up removes those of removed iOS versions.",
     "В каждом — его программы и данные. Ненужные удаляйте в Xcode → Window → Devices and Simulators; устройства удалённых версий iOS удаляет «Очистка»."},
    // photos
    {"Photos library",
     "Медиатека «Фото»",
     "Never delete files inside. Delete photos in Photos, or turn on Photos → Settings → iCloud → Optimize Mac Storage.",
     "Ничего не удаляйте внутри. Удаляйте снимки в «Фото» или включите «Фото» → Настройки → iCloud → «Оптимизировать хранилище Mac»."},
    // music
    {"Music library",
     "Медиатека «Музыки»",
     "Manage it in the Music app.",
     "Управляйте ею в «Музыке»."},
    // mail
    {"Mail",
     "Почта",
     "Delete old messages with large attachments in Mail; do not delete these files.",
     "Удаляйте старые письма с крупными вложениями в «Почте»; файлы здесь не трогайте."},
    // messages
    {"Messages attachments",
     "Вложения «Сообщений»",
     "Review them in System Settings → General → Storage → Messages.",
     "Просмотрите их в Системных настройках → Основные → Хранилище → Сообщения."},
    // iCloudDrive
    {"iCloud Drive",
     "iCloud Drive",
     "Deleting here deletes it from iCloud on all devices. To free space keep it in iCloud: Remove Download in Finder, or Optimize Mac Storage in iCloud settings.",
     "Удаление здесь удаляет файл из iCloud на всех устройствах. Чтобы освободить место, оставьте его в iCloud: «Удалить загруженную копию» в Finder или «Оптимизировать хранилище Mac» в настройках iCloud."},
    // cloudStorage
    {"Cloud drive (Google Drive, OneDrive, Dropbox…)",
     "Облачный диск (Google Диск, OneDrive, Dropbox…)",
     "Deleting here deletes it in the cloud. Free space with the provider's online-only / stream setting.",
     "Удаление здесь удаляет файл в облаке. Место освобождайте настройкой «только онлайн» / потоковой передачей у самого сервиса."},
    // sandboxedAppData
    {"App data (sandboxed apps)",
     "Данные программ (песочница)",
     "Each app keeps its documents, chats and settings here. Clear them inside the app, or remove the whole app with Uninstall.",
     "Здесь документы, переписки и настройки программ. Очищайте их в самой программе или удалите программу целиком через «Удалить программу»."},
    // appData
    {"App data",
     "Данные программ",
     "Settings and data of apps; removed together with the app by Uninstall.",
     "Настройки и данные программ; удаляются вместе с программой через «Удалить программу»."},
    // accountData
    {"Settings and system data of your account",
     "Настройки и системные данные вашей учётной записи",
     "Do not delete by hand.",
     "Вручную не удаляйте."},
    // virtualDisk
    {"Virtual machine disk",
     "Диск виртуальной машины",
     "Delete the virtual machine in its app (VMware, UTM, Parallels, Docker), not the file.",
     "Удаляйте виртуальную машину в её программе (VMware, UTM, Parallels, Docker), а не файл."},
    // partOfSystem
    {"Part of macOS",
     "Часть macOS",
     "Cannot be removed.",
     "Удалить нельзя."},
    // app
    {"App",
     "Программа",
     "Not needed any more? Remove it with its files: Uninstall.",
     "Больше не нужна? Удалите вместе с её файлами: «Удалить программу»."},
    // apps
    {"Apps",
     "Программы",
     "Remove the ones you do not use with Uninstall.",
     "Ненужные удаляйте через «Удалить программу»."},
    // diskIndex
    {"Disk index kept by macOS",
     "Служебный индекс macOS на диске",
     "Managed by macOS.",
     "Этим управляет macOS."},
    // timeMachine
    {"Time Machine backups",
     "Резервные копии Time Machine",
     "Delete old backups only in Time Machine (or let it thin them out), never in Finder.",
     "Старые копии удаляйте только в Time Machine (или пусть она прореживает сама), не в Finder."},
    // hiddenTool
    {"Data of a command-line tool (hidden folder)",
     "Данные программы командной строки (скрытая папка)",
     "Settings, history and downloads of a tool such as an AI agent or a package manager. Clear it with the tool's own commands.",
     "Настройки, история и загрузки инструмента — AI-агента, менеджера пакетов. Очищайте его собственными командами."},
    // appLibrary
    {"Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
     "База или библиотека программы (DEVONthink, Lightroom, Final Cut…)",
     "Never delete files inside; delete items in the app, or move the whole library with the app's help.",
     "Ничего не удаляйте внутри; удаляйте записи в самой программе или переносите библиотеку целиком по её инструкции."},
    // installer
    {"Installer",
     "Установщик",
     "Once the app is installed the installer can go; download it again if needed.",
     "После установки установщик можно удалить; при необходимости скачайте заново."},
    // downloads
    {"Downloads",
     "Загрузки",
     "Your downloads: sort them and delete what you no longer need.",
     "Ваши загрузки: разберите и удалите ненужное."},
    // yourFiles
    {"Your files",
     "Ваши файлы",
     "Yours to decide: keep, move to another drive or delete.",
     "Решать вам: оставить, перенести на другой диск или удалить."},
};

// Paths are relative to the home folder and have no leading slash. They can name a part of a
// hidden folder: ~/.gradle/caches is a developer cache, while ~/.gradle itself falls through to
// the rule for hidden tool folders.
constexpr DiskUsage::CacheFolder cacheFolders[] = {
    {"Library/Developer/Xcode/DerivedData", "Xcode build data", "Данные сборки Xcode"},
    {"Library/Developer/CoreSimulator/Caches", "Simulator caches", "Кэши симуляторов"},
    {"Library/Developer/Xcode/iOS DeviceSupport", "iOS device symbols", "Символы устройств iOS"},
    {"Library/Developer/Xcode/watchOS DeviceSupport", "watchOS device symbols", "Символы устройств watchOS"},
    {".npm", "npm cache", "Кэш npm"},
    {".gradle/caches", "Gradle caches", "Кэши Gradle"},
    {".cache", "Tool caches", "Кэши инструментов"},
    {".cargo/registry", "Rust packages", "Пакеты Rust"},
    {"go/pkg/mod", "Go modules", "Модули Go"},
    {".m2/repository", "Maven packages", "Пакеты Maven"},
    {".pub-cache", "Dart packages", "Пакеты Dart"},
    {".cocoapods", "CocoaPods specs", "Спецификации CocoaPods"},
};

// Compared with the last path component, with case, wherever the folder lies. A project's
// node_modules matches, but a package folder inside it does not.
constexpr std::string_view buildFolderNamesList[] = {"node_modules", ".build", "DerivedData", "Pods"};
// Extensions in this list and the next two are lowercase and have no dot, because kind compares
// them with a lowercased extension.
constexpr std::string_view virtualDiskExtensionsList[] = {"vmwarevm", "utm", "pvm", "vbox", "qcow2", "vdi", "vmdk"};
constexpr std::string_view appLibraryExtensionsList[] = {"dtbase2", "dtsparse", "lrcat", "fcpbundle", "logicx", "aplibrary"};
constexpr std::string_view installerExtensionsList[] = {"dmg", "pkg", "mpkg", "xip", "iso"};

// Labels that give the sort of thing but not which one it is. Each must equal a what text letter
// for letter, or namesItself returns true for that kind.
constexpr std::string_view genericLabelList[] = {
    "Your files",
    "App",
    "Apps",
    "Cache",
    "App data",
    "App data (sandboxed apps)",
    "Downloads",
    "Installer",
    "Settings and system data of your account",
    "Data of a command-line tool (hidden folder)",
    "Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
    "Virtual machine disk",
};

// Target for places that are better managed in System Settings than in Finder: the macOS share,
// Mail and Messages.
constexpr std::string_view storagePane = "x-apple.systempreferences:com.apple.settings.Storage";
constexpr std::string_view accountPane = "x-apple.systempreferences:com.apple.systempreferences.AppleIDSettings";

// Folders that macOS keeps on a volume; they are matched by name, so the volume does not matter.
constexpr std::string_view diskIndexNames[] = {".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100"};

bool holds(std::span<const std::string_view> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Copies the texts into strings, so the Kind does not depend on the table. The index is not
// checked, which is why each Rule needs its row.
DiskUsage::Kind made(Rule rule, DiskUsage::Safety safety, DiskUsage::Action action) {
    const Texts& text = texts[static_cast<size_t>(rule)];
    return {safety, std::string(text.what), std::string(text.whatRu), std::string(text.how), std::string(text.howRu),
            std::move(action)};
}

// "CFBundleIdentifier" of the bundle's property list; empty when the file, the key or its
// text is missing.
std::string bundleIdentifier(std::string_view bundle) {
    const auto info = PropertyList::dictionary(std::string(bundle) + "/Contents/Info.plist");
    if (!info) return {};
    const auto identifier = info->find("CFBundleIdentifier");
    // The type is tested before the value is read, since a property list may hold something other
    // than text under this key.
    if (identifier == info->end() || !identifier->is_string()) return {};
    return identifier->get<std::string>();
}

}  // namespace

// The spans of these accessors view constant arrays with static storage, so callers may keep them
// without copying.
std::span<const DiskUsage::CacheFolder> DiskUsage::developerCacheFolders() { return cacheFolders; }
std::span<const std::string_view> DiskUsage::buildFolderNames() { return buildFolderNamesList; }
std::span<const std::string_view> DiskUsage::virtualDiskExtensions() { return virtualDiskExtensionsList; }
std::span<const std::string_view> DiskUsage::appLibraryExtensions() { return appLibraryExtensionsList; }
std::span<const std::string_view> DiskUsage::installerExtensions() { return installerExtensionsList; }

const std::set<std::string>& DiskUsage::Kind::genericLabels() {
    // Built on the first call and shared afterwards; the language makes this initialisation happen
    // once even when several threads call it.
    static const std::set<std::string> labels(std::begin(genericLabelList), std::end(genericLabelList));
    return labels;
}

// "npm cache" says by itself what it is, so the result is true; "Cache" is in the generic list and
// gives false.
bool DiskUsage::Kind::namesItself() const { return !genericLabels().contains(what); }

// A rule can rely on all those above it having failed, so moving one changes results.
// ~/Library/Caches, for example, must be tested before ~/Library, or each cache would become
// account data that is to be kept.
DiskUsage::Kind DiskUsage::kind(std::string_view of, std::string_view home) {
    using enum Safety;
    const std::string_view path = of;
    const std::string name = lastComponent(path);
    const std::string extension = extensionLowercased(path);
    // The rules join the home folder and a suffix; comparing the rest after the home folder
    // saves building each joined text.
    const std::optional<std::string_view> rest =
        path.starts_with(home) ? std::optional(path.substr(home.size())) : std::nullopt;
    // Both helpers are false outside the home folder. The prefix is compared as plain text, so
    // with the home folder /Users/me the path /Users/media/x leaves "dia/x"; the suffixes start
    // with a slash and therefore do not match it. Unlike under, beginsWith does not care where a
    // folder name ends, which lets "/." match each hidden name.
    const auto under = [&](std::string_view suffix) { return rest && isUnder(*rest, suffix); };
    const auto beginsWith = [&](std::string_view suffix) { return rest && rest->starts_with(suffix); };
    const auto reveal = [&] { return Action::reveal(std::string(path)); };

    // Just this exact path. The scan gives it to the node that stands for used space it did not
    // count, which is why the text speaks of swap, snapshots and uncounted folders.
    if (path == "/System") return made(Rule::system, keep, Action::settings(std::string(storagePane)));
    if (under("/.Trash") || name == ".Trashes") return made(Rule::trash, safe, reveal());
    for (const CacheFolder& cache : cacheFolders) {
        // The test for the slash also protects substr: without it, a path outside the home folder
        // would have no rest to read, and the home folder itself an empty one, where substr(1)
        // throws.
        if (!beginsWith("/") || !isUnder(rest->substr(1), cache.folder)) continue;
        Kind kind = made(Rule::developerCache, safe, Action::cleanup());
        kind.what = cache.what;
        kind.whatRu = cache.whatRu;
        return kind;
    }
    if (under("/Library/Caches")) return made(Rule::cache, safe, Action::cleanup());
    if (under("/Library/Logs")) return made(Rule::logs, safe, reveal());
    // Stands before the general ~/Library rules, so a node_modules inside ~/Library/Application
    // Support is a build folder; one inside ~/Library/Caches has already been taken as cache.
    if (holds(buildFolderNamesList, name)) return made(Rule::buildFolder, safe, Action::cleanup());
    // Device backups lie inside Application Support, so this must precede that rule, which would
    // mark them keep instead of review.
    if (under("/Library/Application Support/MobileSync")) return made(Rule::mobileSync, review, reveal());
    // Archives and simulator devices would otherwise fall to the ~/Library rule, and the walks
    // would look inside them instead of listing them.
    if (under("/Library/Developer/Xcode/Archives")) return made(Rule::archives, review, reveal());
    if (under("/Library/Developer/CoreSimulator/Devices")) return made(Rule::simulatorDevices, review, reveal());
    if (name.ends_with(".photoslibrary")) return made(Rule::photos, keep, reveal());
    if (under("/Music/Music") || under("/Music/iTunes")) return made(Rule::music, keep, reveal());
    if (under("/Library/Mail")) return made(Rule::mail, keep, Action::settings(std::string(storagePane)));
    if (under("/Library/Messages")) return made(Rule::messages, keep, Action::settings(std::string(storagePane)));
    if (under("/Library/Mobile Documents"))
        return made(Rule::iCloudDrive, keep, Action::settings(std::string(accountPane)));
    if (under("/Library/CloudStorage")) return made(Rule::cloudStorage, keep, reveal());
    if (under("/Library/Containers") || under("/Library/Group Containers"))
        return made(Rule::sandboxedAppData, keep, reveal());
    if (under("/Library/Application Support")) return made(Rule::appData, keep, reveal());
    // Ends the rules for ~/Library. The rules below therefore see paths elsewhere: a virtual disk
    // in an app's container has already become sandboxed app data.
    if (under("/Library")) return made(Rule::accountData, keep, reveal());
    if (holds(virtualDiskExtensionsList, extension) || name == "Docker.raw")
        return made(Rule::virtualDisk, review, reveal());
    // Bundles elsewhere are not treated as installed apps: ~/Downloads/Tool.app goes on to the
    // Downloads rule. The identifier is read from disk just for bundles that pass this test, and
    // those on the excluded list get no uninstall action.
    if (path.ends_with(".app") && (path.starts_with("/Applications/") || beginsWith("/Applications/"))) {
        if (Uninstall::excludedBundleIDs().contains(bundleIdentifier(path)))
            return made(Rule::partOfSystem, keep, Action::none());
        return made(Rule::app, review, Action::uninstall(std::string(path)));
    }
    if (path == "/Applications" || (rest && *rest == "/Applications"))
        return made(Rule::apps, review, reveal());
    // Must come before the hidden-folder rule, which would claim these names if they lay directly
    // in the home folder.
    if (holds(diskIndexNames, name)) return made(Rule::diskIndex, keep, Action::none());
    if (name == "Backups.backupdb" || extension == "backup" || extension == "sparsebundle")
        return made(Rule::timeMachine, keep, reveal());
    // Covers hidden entries directly in the home folder and what lies below them. A hidden folder
    // deeper down, such as ~/Projects/.data, is not matched.
    if (beginsWith("/.") && !under("/.Trash")) return made(Rule::hiddenTool, review, reveal());
    if (holds(appLibraryExtensionsList, extension)) return made(Rule::appLibrary, keep, reveal());
    // An installer inside an app bundle belongs to that app and must not be offered on its own.
    // Standing before the Downloads rule makes ~/Downloads/Installer.dmg safe to remove rather
    // than something to review.
    if (holds(installerExtensionsList, extension) && path.find(".app/") == std::string_view::npos)
        return made(Rule::installer, safe, reveal());
    if (under("/Downloads")) return made(Rule::downloads, review, reveal());
    return made(Rule::yourFiles, review, reveal());
}

}  // namespace norvo
