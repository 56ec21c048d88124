#include "NorvoCore/Store/Inbox.hpp"

#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace norvo::InboxFiles {

bool isSafeID(std::string_view id) { return isPlainName(id); }

std::vector<File> jsonFiles(const std::filesystem::path& folder) {
    std::vector<File> contents;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return contents;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return contents;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (std::filesystem::path(name).extension() == ".json") names.push_back(name);
    }
    ::closedir(listing);
    // A folder or an unreadable file among them is simply not a request.
    for (const auto& name : names) {
        if (auto content = readFile(folder / name)) contents.push_back({name, std::move(*content)});
    }
    return contents;
}

void remove(const std::filesystem::path& file) { ::unlink(file.c_str()); }

void setAsideMisnamed(const std::filesystem::path& folder, const std::string& name) {
    // Another lister may have set it aside first: a file already gone is no failure.
    (void)setAside(folder / name, SystemClock::shared().now(), "misnamed");
}

}  // namespace norvo::InboxFiles
