#include "NorvoCore/Store/Inbox.hpp"

#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace norvo::InboxFiles {

bool isSafeID(std::string_view id) { return isPlainName(id); }

std::vector<File> jsonFiles(const std::filesystem::path& folder) {
    std::vector<File> contents;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return contents;
    const auto entries = folderEntries(fd);
    ::close(fd);
    if (!entries) return contents;
    // A folder or an unreadable file among them is simply not a request.
    for (const auto& entry : *entries) {
        if (std::filesystem::path(entry.name).extension() != ".json") continue;
        if (auto content = readFile(folder / entry.name)) contents.push_back({entry.name, std::move(*content)});
    }
    return contents;
}

void remove(const std::filesystem::path& file) { ::unlink(file.c_str()); }

void setAsideMisnamed(const std::filesystem::path& folder, const std::string& name) {
    // Another lister may have set it aside first: a file already gone is no failure.
    (void)setAside(folder / name, SystemClock::shared().now(), "misnamed");
}

}  // namespace norvo::InboxFiles
