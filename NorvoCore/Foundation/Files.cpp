#include "NorvoCore/Foundation/Files.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool entryExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::string> realPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

Date modificationDate(const struct stat& status) {
    return Date::since1970(static_cast<double>(status.st_mtim.tv_sec) +
                           static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    auto content = readFileOrError(file);
    if (!content) return std::nullopt;
    return std::move(*content);
}

namespace {

// The whole content of the file open at `fd` (which this closes), as `readFileOrError` answers,
// read into `content` in place of what it held, using the room it has: a caller that reads
// many files keeps the memory it touched for the first (a block past the allocator's largest
// threshold, 32 MiB, is otherwise mapped, touched and given back anew for each). A file of a
// piece or more is read straight into the room made for the size it has, so nothing is copied
// twice; anything after that, and any smaller file, comes a piece at a time, each read asking
// for a whole piece: a file of /proc tells no size, and some give nothing at an offset but 0.
std::expected<void, int> readOpened(int fd, std::string& content) {
    const auto fail = [fd, &content](int failure) {
        ::close(fd);
        content.clear();  // keeping its room
        return std::unexpected(failure);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno);
    if (S_ISDIR(info.st_mode)) return fail(EISDIR);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > maxFileBytes) return fail(EFBIG);
    constexpr std::size_t piece = 65536;
    content.clear();
    if (size >= piece) {
        std::size_t filled = 0;
        bool ended = false;
        int failure = 0;
        // A byte past the size, so that the read that finds the end needs no room of its own.
        content.resize_and_overwrite(size + 1, [&](char* bytes, std::size_t room) {
            while (filled < room) {
                const ssize_t count = ::read(fd, bytes + filled, room - filled);
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) {
                    failure = count < 0 ? errno : 0;
                    ended = true;
                    break;
                }
                filled += static_cast<std::size_t>(count);
            }
            return filled;
        });
        if (failure != 0) return fail(failure);
        if (ended) {
            ::close(fd);
            return {};
        }
        // It grew meanwhile: the rest comes as for a file that tells no size.
    } else {
        content.reserve(size);
    }
    char buffer[piece];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(errno);
        if (content.size() + static_cast<std::size_t>(count) > maxFileBytes) return fail(EFBIG);
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return {};
}

std::expected<std::string, int> readOpened(int fd) {
    std::string content;
    if (auto read = readOpened(fd, content); !read) return std::unexpected(read.error());
    return content;
}

// The open folder holding `file` (close-on-exec, links on the way followed), or -1.
int openParentFolder(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Runs `act` on the open folder holding `file` and the file's name in it; `failed` when the
// folder cannot be opened. The errno value of the act is kept across the folder's closing.
template <class Act, class Answer>
Answer inParentFolder(const std::filesystem::path& file, Answer failed, const Act& act) {
    const int folder = openParentFolder(file);
    if (folder < 0) return failed;
    Answer answer = act(folder, file.filename().string());
    const int code = errno;
    ::close(folder);
    errno = code;
    return answer;
}

}  // namespace

std::expected<std::string, int> readFileOrError(const std::filesystem::path& file) {
    // Without blocking, so that a FIFO in the file's place cannot hang the reader.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    return readOpened(fd);
}

std::expected<std::string, int> readFileIn(int folder, const std::string& name) {
    std::string content;
    if (auto read = readFileIn(folder, name, content); !read) return std::unexpected(read.error());
    return content;
}

std::expected<void, int> readFileIn(int folder, const std::string& name, std::string& content) {
    content.clear();
    if (!isPlainName(name)) return std::unexpected(EINVAL);
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno);
    return readOpened(fd, content);
}

std::expected<std::string, int> readFileItself(const std::filesystem::path& file) {
    const int folder = openParentFolder(file);
    if (folder < 0) return std::unexpected(errno);
    auto content = readFileIn(folder, file.filename().string());
    ::close(folder);
    return content;
}

bool removeFileItself(const std::filesystem::path& file) {
    return inParentFolder(file, false, [](int folder, const std::string& name) {
        if (!isPlainName(name)) {
            errno = EINVAL;
            return false;
        }
        return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    });
}

namespace {

constexpr std::size_t nameLimit = NAME_MAX;
constexpr std::size_t randomLetters = 6;
// A temporary older than this was left by a writer that died: writes take milliseconds.
constexpr auto staleAfter = std::chrono::minutes(1);

// "." + the file's name + a random suffix, the name cut short so that the whole stays a
// valid file name.
std::string temporaryPrefix(const std::string& name) {
    const std::size_t room = nameLimit - 2 - randomLetters;  // the leading and trailing dots
    return "." + name.substr(0, std::min(name.size(), room)) + ".";
}

// Removes the temporaries of `prefix` in the open folder that writers killed mid-write left behind.
void removeStaleTemporaries(int folder, const std::string& prefix) {
    const auto entries = folderEntries(folder);
    if (!entries) return;
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (name.size() != prefix.size() + randomLetters || !name.starts_with(prefix)) continue;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        if (now - modified > staleAfter) ::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace

std::expected<NewFile, int> createUniqueIn(int folder, std::string_view prefix, unsigned mode) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (std::size_t i = 0; i < randomLetters; ++i) name += letters[random() % (sizeof letters - 1)];
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(mode));
        if (fd >= 0) return NewFile{fd, std::move(name)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    return inParentFolder(file, false, [&](int folder, const std::string& name) {
        return writeFileAtomicallyIn(folder, name, bytes, mode);
    });
}

bool writeFileAtomicallyIn(int folder, const std::string& name, std::string_view bytes, unsigned mode) {
    if (!isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    const std::string prefix = temporaryPrefix(name);
    removeStaleTemporaries(folder, prefix);
    const auto temporary = createUniqueIn(folder, prefix, mode);
    if (!temporary) {
        errno = temporary.error();
        return false;
    }
    bool ok = writeAll(temporary->descriptor, bytes);
    int code = ok ? 0 : errno;
    if (::close(temporary->descriptor) != 0 && ok) {
        ok = false;
        code = errno;
    }
    // The rename replaces whatever entry has the name, a link too, and never follows one.
    if (ok && ::renameat(folder, temporary->name.c_str(), folder, name.c_str()) == 0) return true;
    if (ok) code = errno;
    ::unlinkat(folder, temporary->name.c_str(), 0);
    errno = code;
    return false;
}

std::expected<std::vector<FolderEntry>, int> folderEntries(int folder) {
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (directory == nullptr) {
        const int code = errno;
        if (listing >= 0) ::close(listing);
        return std::unexpected(code);
    }
    // The copy shares the descriptor's position, which an earlier listing may have left at the end.
    ::rewinddir(directory);
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
    const int code = errno;
    ::closedir(directory);
    if (code != 0) return std::unexpected(code);
    return entries;
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool makeFolders(const std::filesystem::path& folder, unsigned mode) {
    if (folder.empty()) return false;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !makeFolders(parent, mode)) return false;
    if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return false;
}

namespace {

// Renames within the open folder without ever replacing an entry at `to`: 0, or the error number.
int renameNoReplace(int folder, const char* from, const char* to) {
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link cannot replace anything either.
    if (::linkat(folder, from, folder, to, 0) != 0) return errno;
    if (::unlinkat(folder, from, 0) != 0) {
        const int failure = errno;
        ::unlinkat(folder, to, 0);
        return failure;
    }
    return 0;
}

}  // namespace

bool setAside(const std::filesystem::path& file, Date now) { return setAside(file, now, "damaged"); }

bool setAside(const std::filesystem::path& file, Date now, std::string_view reason) {
    return inParentFolder(file, false, [&](int folder, const std::string& name) {
        return setAsideIn(folder, name, now, reason);
    });
}

namespace {

// Room kept for the "-<n>" that tells apart files set aside in the same second.
constexpr int mostAsideTries = 9999;
constexpr std::size_t asideCountRoom = 5;  // "-9999"

// A 64-bit FNV-1a hash of the name, as 16 hexadecimal digits: what a shortened name keeps of
// the part it lost, so that it can be matched to the original.
std::string nameHash(std::string_view name) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The name as it goes before the set-aside suffix `tail`: whole when name, tail and the room
// for a count fit in a file name, else its start (cut at a character's boundary) and "~" with
// the hash of the whole name. Nothing when even the hash leaves no room for the tail (a long
// reason).
std::optional<std::string> asideStem(const std::string& name, const std::string& tail) {
    if (name.size() + tail.size() + asideCountRoom <= nameLimit) return name;
    const std::string hash = "~" + nameHash(name);
    if (tail.size() + asideCountRoom + hash.size() > nameLimit) return std::nullopt;
    // Shorter than the name, which did not fit beside the tail.
    std::size_t keep = nameLimit - tail.size() - asideCountRoom - hash.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + hash;
}

}  // namespace

bool setAsideIn(int folder, const std::string& name, Date now, std::string_view reason) {
    if (!isPlainName(name) || !isPlainName(reason)) {
        errno = EINVAL;
        return false;
    }
    const std::string tail = "." + std::string(reason) + "-" + std::to_string(truncateToInt64(now.secondsSince1970));
    const auto start = asideStem(name, tail);
    if (!start) {
        errno = ENAMETOOLONG;
        return false;
    }
    const std::string stem = *start + tail;
    for (int n = 1; n <= mostAsideTries; ++n) {
        const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        const int failure = renameNoReplace(folder, name.c_str(), aside.c_str());
        if (failure == 0) return true;
        if (failure == ENOENT) return ::faccessat(folder, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
        if (failure != EEXIST) {
            errno = failure;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

}  // namespace norvo
