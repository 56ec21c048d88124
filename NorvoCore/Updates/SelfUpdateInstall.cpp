#include "NorvoCore/Updates/SelfUpdateInstall.hpp"

#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/SHA256.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/Detached.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"
#include "NorvoCore/Updates/URLParts.hpp"
#include "NorvoCore/Workload/RemoteRun.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace norvo::SelfUpdate {
namespace {

namespace fs = std::filesystem;

constexpr double toolDeadline = 600;

// The swap script's lines; the text is fixed, the paths and the pid come as arguments.
constexpr std::string_view swapText =
    "i=0; while kill -0 \"$3\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "rm -rf \"$4\"\n"
    "if mv \"$1\" \"$4\"; then\n"
    "  if mv \"$2\" \"$1\"; then rm -rf \"$4\"; else mv \"$4\" \"$1\"; fi\n"
    "fi\n"
    "open \"$1\"";

Failure fileFailure(const std::string& path, const std::error_code& error) {
    return Failure{path + ": " + error.message()};
}

Failure fileFailure(const std::string& path, int error) { return Failure{path + ": " + std::strerror(error)}; }

std::string hdiutil() { return ToolPaths::path("/usr/bin/hdiutil"); }

// Detaches the image on every way out once it is attached.
class Attached {
public:
    explicit Attached(std::string mount) : mount_(std::move(mount)) {}
    ~Attached() { runTool(hdiutil(), {"detach", "-quiet", "-force", mount_}); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    std::string mount_;
};

// Copies a bundle the way ditto does: links as links, modes kept, folders given their
// modes only once filled so that a read-only folder can still be copied into.
bool copyTree(const fs::path& from, const fs::path& to) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(from, error);
    if (error) return false;
    switch (status.type()) {
        case fs::file_type::symlink:
            fs::copy_symlink(from, to, error);
            return !error;
        case fs::file_type::regular:
            fs::copy_file(from, to, fs::copy_options::none, error);
            if (!error) fs::permissions(to, status.permissions(), error);
            return !error;
        case fs::file_type::directory: {
            if (!fs::create_directory(to, error) || error) return false;
            fs::directory_iterator entries(from, error);
            if (error) return false;
            for (const auto& entry : entries)
                if (!copyTree(entry.path(), to / entry.path().filename())) return false;
            fs::permissions(to, status.permissions(), error);
            return !error;
        }
        default:
            return false;  // devices, sockets and pipes have no place in a bundle
    }
}

// Downloads the URL into a new file in the folder; the file's path once the server answered
// 200, which the caller moves into place.
std::expected<std::string, Failure> download(const std::string& url, const std::string& folder, Fetcher& fetcher) {
    std::string temporary = folder + "/download-XXXXXX";
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(fileFailure(temporary, errno));
    const auto response = fetcher.download(FetchRequest{url, {{"User-Agent", "KestuNorvo"}}, 60}, descriptor);
    const bool closed = ::close(descriptor) == 0;
    if (!response || response->status != 200 || !closed) {
        const int error = errno;
        ::unlink(temporary.c_str());
        if (!response) return std::unexpected(Failure{response.error().text});
        if (response->status != 200) return std::unexpected(Failure{"download: HTTP error"});
        return std::unexpected(fileFailure(temporary, error));
    }
    return temporary;
}

}  // namespace

std::string cacheFolder(const Product& product, std::string_view homeFolder) {
    const std::string folder = std::string(homeFolder) + "/Library/Caches/KestuNorvo/";
    return product == Product::norvo() ? folder + "update" : folder + "update-" + product.bundleID;
}

std::expected<std::string, Failure> sha256OfFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return std::unexpected(fileFailure(path, errno));
    std::vector<uint8_t> buffer;
    const auto digest = SHA256::ofFile(descriptor, buffer);
    ::close(descriptor);
    if (!digest) return std::unexpected(fileFailure(path, digest.error()));
    std::string text;
    for (const auto& byte : RemoteRun::hexDigest(*digest)) text += byte;
    return text;
}

int32_t runTool(const std::string& path, const std::vector<std::string>& arguments) {
    const Bounded::Result result = Bounded::run(path, arguments, toolDeadline);
    return result.timedOut ? -1 : result.status;
}

std::string requirement(const Product& product) {
    return "identifier \"" + product.bundleID + "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
           std::string(signingTeam) + "\"";
}

bool isWritable(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

std::expected<std::string, Failure> prepare(const Release& release, const Product& product,
                                            const std::function<void(Step)>& step, Fetcher& fetcher,
                                            CodeSigning& signing, std::string_view homeFolder) {
    const std::string cache = cacheFolder(product, homeFolder);
    std::error_code error;
    fs::remove_all(cache, error);  // nothing of an earlier prepare may mix with this one
    fs::create_directories(cache, error);
    if (error) return std::unexpected(fileFailure(cache, error));

    if (step) step(Step::downloading);
    if (!URLParts::of(release.url)) return std::unexpected(Failure{"bad url"});
    const auto downloaded = download(release.url, cache, fetcher);
    if (!downloaded) return std::unexpected(downloaded.error());
    const std::string image = cache + "/update.dmg";
    fs::rename(*downloaded, image, error);
    if (error) {
        fs::remove(*downloaded, error);
        return std::unexpected(fileFailure(image, error));
    }

    if (step) step(Step::verifying);
    const auto digest = sha256OfFile(image);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != release.sha256) return std::unexpected(Failure{"SHA-256 does not match version.json"});

    const std::string mount = cache + "/mount";
    fs::create_directories(mount, error);
    if (error) return std::unexpected(fileFailure(mount, error));
    if (runTool(hdiutil(), {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, image}) != 0)
        return std::unexpected(Failure{"the DMG did not open"});
    const Attached attached(mount);

    const std::string staging = cache + "/new";
    const std::string staged = staging + "/" + product.name + ".app";
    fs::create_directories(staging, error);
    if (error) return std::unexpected(fileFailure(staging, error));
    std::optional<std::string> source;
    for (const std::string& file : product.appFiles())
        if (fs::exists(mount + "/" + file, error)) {
            source = mount + "/" + file;
            break;
        }
    if (!source || !copyTree(*source, staged))
        return std::unexpected(Failure{"no " + product.name + ".app in the DMG"});

    if (auto verified = verify(staged, release, product, signing); !verified)
        return std::unexpected(verified.error());
    fs::remove(image, error);
    if (step) step(Step::ready);
    return staged;
}

std::expected<void, Failure> verify(const std::string& bundle, const Release& release, const Product& product,
                                    CodeSigning& signing) {
    const auto info = PropertyList::dictionary(bundle + "/Contents/Info.plist");
    const auto text = [&](const char* key) -> const std::string* {
        const auto found = info->find(key);
        return found != info->end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* identifier = info ? text("CFBundleIdentifier") : nullptr;
    if (!identifier || *identifier != product.bundleID) return std::unexpected(Failure{"not " + product.name});
    const std::string* version = text("CFBundleShortVersionString");
    if (!version || *version != release.version)
        return std::unexpected(Failure{"version is not " + release.version});
    if (!signing.satisfies(bundle, requirement(product)))
        return std::unexpected(Failure{"the signature is not " + product.name + "'s"});
    if (runTool(ToolPaths::path("/usr/sbin/spctl"), {"--assess", "--type", "execute", bundle}) != 0)
        return std::unexpected(Failure{"not notarized by Apple"});
    return {};
}

std::string swapScript(bool relaunch) {
    return relaunch ? std::string(swapText) : replacingOccurrences(swapText, "open \"$1\"", "true");
}

std::expected<void, Failure> swap(const std::string& installed, const std::string& staged, int32_t pid,
                                  bool relaunch, const Product& product, const WritableTest& writable,
                                  std::string_view homeFolder) {
    const std::string folder = parentPath(installed);
    if (!writable(folder)) return std::unexpected(Failure{folder + " is not writable"});
    const auto started = Detached::start(
        "/bin/sh", {"-c", swapScript(relaunch), "swap", installed, staged, std::to_string(pid),
                    cacheFolder(product, homeFolder) + "/old.app"});
    if (!started) return std::unexpected(Failure{started.error()});
    return {};
}

}  // namespace norvo::SelfUpdate
