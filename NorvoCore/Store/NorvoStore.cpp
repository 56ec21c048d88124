/*
 * Settles where the store lives and how its files are encoded. The folder and the four coders are
 * function statics, built on first call and shared by every later caller, so the references handed
 * out stay valid while the program runs. Writing takes text that is already encoded, and a missing
 * text stops it before the disk is touched.
 */
#include "NorvoCore/Store/NorvoStore.hpp"

#include "NorvoCore/Foundation/Paths.hpp"

#include <cstdlib>

namespace norvo {
namespace {

std::filesystem::path userDataFolder() {
    // Only an absolute value counts: XDG_DATA_HOME=data is passed over like an unset one.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    std::string homeFolder = home();
    if (homeFolder.empty()) homeFolder = "/tmp";
    return std::filesystem::path(homeFolder) / ".local" / "share";
}

std::filesystem::path computeRoot() {
    if (const char* named = std::getenv("KSTNORVO_STORE_DIR"); named && named[0]) {
        std::filesystem::path folder(named);
        // With /work as the current folder, "data/s" becomes /work/data/s, so a later change of
        // folder does not move the store.
        if (folder.is_relative()) {
            std::error_code error;
            const auto current = std::filesystem::current_path(error);
            if (!error) folder = current / folder;
        }
        return folder;
    }
    return userDataFolder() / "KestuNorvo";
}

}  // namespace

const std::filesystem::path& NorvoStore::root() {
    static const std::filesystem::path folder = computeRoot();
    return folder;
}

const Coder& NorvoStore::encoder() {
    static const Coder coder{.dates = DateForm::iso8601, .text = {.escapeSlash = true, .pretty = false}};
    return coder;
}

const Coder& NorvoStore::decoder() {
    static const Coder coder{.dates = DateForm::iso8601, .text = {}};
    return coder;
}

const Coder& NorvoStore::epochEncoder() {
    static const Coder coder{.dates = DateForm::secondsSince1970, .text = {.escapeSlash = true, .pretty = false}};
    return coder;
}

const Coder& NorvoStore::epochDecoder() {
    static const Coder coder{.dates = DateForm::secondsSince1970, .text = {}};
    return coder;
}

bool NorvoStore::writeEncoded(const std::optional<std::string>& bytes, const std::filesystem::path& file) {
    if (!bytes) return false;  // errno says why it has no text
    makeFolders(file.parent_path());
    return writeFileAtomically(file, *bytes);
}

}  // namespace norvo
