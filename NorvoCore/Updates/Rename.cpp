/*
 * Decides whether the app bundle still needs its new file name and leaves the rename to a shell
 * that runs apart from this process, since the script first waits for the given pid to end.
 * destination only inspects paths and changes nothing; move builds the script text and starts it.
 */
#include "NorvoCore/Updates/Rename.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Detached.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace norvo::Rename {
namespace {

// The script's lines; the text is fixed, the paths and the pid come as arguments.
constexpr std::string_view scriptText =
    "i=0; while kill -0 \"$3\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "app=\"$1\"\n"
    "if [ ! -e \"$2\" ] && mv \"$1\" \"$2\"; then\n"
    "  app=\"$2\"\n"
    "  if [ \"$(readlink \"$4\")\" = \"$1/Contents/MacOS/kstnorvo\" ]; then ln -sfn \"$2/Contents/MacOS/kstnorvo\" "
    "\"$4\"; fi\n"
    "fi\n"
    "open \"$app\"";

}  // namespace

std::string newAppFile() { return SelfUpdate::Product::norvo().name + ".app"; }

std::optional<std::string> destination(const std::string& bundlePath, const std::vector<std::string>& roots,
                                       const SelfUpdate::WritableTest& writable) {
    const std::string folder = parentPath(bundlePath);
    if (lastComponent(bundlePath) != oldAppFile) return std::nullopt;
    if (std::find(roots.begin(), roots.end(), folder) == roots.end()) return std::nullopt;
    if (!writable(folder)) return std::nullopt;
    const std::string target = folder + "/" + newAppFile();
    struct stat attributes {};
    // This answer can go stale: the script waits up to 300 rounds of 0.1 s, about 30 seconds, so
    // it tests the destination again before moving.
    if (::stat(target.c_str(), &attributes) == 0) return std::nullopt;
    return target;
}

std::string script(bool relaunch) {
    // The search text must match the script's last line exactly; if only one of them is edited,
    // nothing is replaced and the app opens even with relaunch false.
    return relaunch ? std::string(scriptText) : replacingOccurrences(scriptText, "open \"$app\"", "true");
}

std::expected<void, std::string> move(const std::string& from, const std::string& to, int32_t pid,
                                      const std::string& link, bool relaunch) {
    // The word "rename" fills $0, so that from, to, the pid and link land in $1 to $4.
    return Detached::start("/bin/sh", {"-c", script(relaunch), "rename", from, to, std::to_string(pid), link});
}

}  // namespace norvo::Rename
