/*
 * Reads and changes the kernel's cgroup v2 tree, and holds on to processes through their /proc
 * folders. A cgroup is named by its absolute path inside the tree, as /proc shows it. Each
 * operation on the tree turns that name into a path relative to the root, refuses one that would
 * climb out, and works through the root's descriptor, which is found from mountinfo on first use
 * and then kept. Lookups answer a failure with an empty optional, while the calls that change
 * something answer 0 or an error number.
 */
#include "NorvoCore/Platform/Cgroups.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace norvo {
namespace {

// A mount point as mountinfo escapes it ("\040" for a blank).
std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three octal digits behind it: "/a\040b"
        // becomes "/a b", while "\9zz" is copied as it stands. The pointer check below refuses a
        // number that ended before its third digit.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            const auto result = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (result.ec == std::errc{} && result.ptr == field.data() + i + 4) {
                text.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

// The path of a cgroup relative to the tree's root; none for a name that is not absolute
// or that would climb out of the tree (a process outside this one's cgroup namespace is
// shown as "/../x").
std::optional<std::string> relative(const std::string& cgroup) {
    if (!cgroup.starts_with('/')) return std::nullopt;
    std::string path = cgroup.substr(1);
    // Whole parts are compared, so "/a/../b" is refused but "/a..b" passes. The last part ends at
    // the path's length, which moves `at` one past it and stops the loop.
    for (std::size_t at = 0; at <= path.size();) {
        const auto end = std::min(path.find('/', at), path.size());
        const std::string_view part(path.data() + at, end - at);
        if (part == ".." || part == ".") return std::nullopt;
        at = end + 1;
    }
    while (path.ends_with('/')) path.pop_back();
    // The root "/" leaves nothing over, and the *at calls need a name, so it becomes ".".
    return path.empty() ? std::string(".") : path;
}

bool cgroupFileName(std::string_view file) {
    // One plain name only: a slash or a dot name would let the file part reach another folder.
    return !file.empty() && file.find('/') == std::string_view::npos && file != "." && file != "..";
}

// A note's attribute name; the kernel keeps user attributes on cgroup v2 folders.
std::optional<std::string> noteAttribute(std::string_view name) {
    if (!cgroupFileName(name)) return std::nullopt;
    return "user." + std::string(name);
}

// A process pinned by its open /proc folder: once it has been reaped, reads through the folder
// fail instead of reaching a later process with the same pid.
class HeldProcess final : public Cgroups::Process {
public:
    HeldProcess(int32_t pid, Descriptor folder) : pid_(pid), folder_(std::move(folder)) {}

    std::optional<std::string> read(std::string_view file) const override {
        if (!cgroupFileName(file)) return std::nullopt;
        return KernelFiles::readAt(folder_.get(), std::string(file));
    }

    // Opened by pid, then kept only while the held process still lives: a pid is handed
    // to no other process until its own has been reaped, so the pidfd is that process's.
    Descriptor pidfd() const override {
        Descriptor opened(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));  // close-on-exec by design
        // The order matters: a read through the held folder after the open proves that the pid
        // still belonged to the held process when the pidfd was made. If the read came first, the
        // process could end and its pid pass on before the open.
        if (!opened.valid() || !read("stat")) return {};
        return opened;
    }

private:
    int32_t pid_;
    Descriptor folder_;  // its /proc folder, which stays bound to it after its pid passes on
};

class LinuxCgroups final : public Cgroups {
public:
    std::unique_ptr<Process> hold(int32_t pid) override {
        if (pid <= 0) return nullptr;
        const std::string path = "/proc/" + std::to_string(pid);
        Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!folder.valid()) return nullptr;
        return std::make_unique<HeldProcess>(pid, std::move(folder));
    }

    int32_t self() const override { return static_cast<int32_t>(::getpid()); }

    std::optional<std::string> read(const std::string& cgroup, std::string_view file) override {
        const auto path = filePath(cgroup, file);
        const int root = tree();
        if (!path || root < 0) return std::nullopt;
        return KernelFiles::readAt(root, *path);
    }

    int write(const std::string& cgroup, std::string_view file, std::string_view text) override {
        const auto path = filePath(cgroup, file);
        if (!path) return EINVAL;
        const int root = tree();
        if (root < 0) return ENOTSUP;
        const Descriptor opened(::openat(root, path->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!opened.valid()) return errno;
        ssize_t written = 0;
        do written = ::write(opened.get(), text.data(), text.size());
        while (written < 0 && errno == EINTR);
        if (written < 0) return errno;
        // The kernel takes each write to a control file as one complete request, so a short write
        // is reported as EIO and the rest is not sent after it.
        return static_cast<std::size_t>(written) == text.size() ? 0 : EIO;
    }

    int makeFolder(const std::string& cgroup) override {
        const auto path = relative(cgroup);
        if (!path) return EINVAL;
        const int root = tree();
        if (root < 0) return ENOTSUP;
        return ::mkdirat(root, path->c_str(), 0755) == 0 ? 0 : errno;
    }

    int removeFolder(const std::string& cgroup) override {
        const auto path = relative(cgroup);
        // The tree's own root, which relative() gives as ".", is refused like a bad name.
        if (!path || *path == ".") return EINVAL;
        const int root = tree();
        if (root < 0) return ENOTSUP;
        return ::unlinkat(root, path->c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }

    std::optional<std::vector<std::string>> folders(const std::string& cgroup) override {
        const Descriptor folder = openFolder(cgroup);
        if (!folder.valid()) return std::nullopt;
        const auto entries = folderEntries(folder.get());
        if (!entries) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& entry : *entries)
            if (entry.type == DT_DIR) names.push_back(entry.name);
        return names;
    }

    std::optional<std::string> note(const std::string& cgroup, std::string_view name) override {
        const auto attribute = noteAttribute(name);
        const Descriptor folder = openFolder(cgroup);
        if (!attribute || !folder.valid()) return std::nullopt;
        std::string text(4096, '\0');  // a cgroup's path at most
        const ssize_t length = ::fgetxattr(folder.get(), attribute->c_str(), text.data(), text.size());
        // A missing note ends here, and so does one longer than the buffer, for which the kernel
        // answers ERANGE instead of cutting it.
        if (length < 0) return std::nullopt;
        text.resize(static_cast<std::size_t>(length));
        return text;
    }

    int setNote(const std::string& cgroup, std::string_view name, std::string_view text) override {
        const auto attribute = noteAttribute(name);
        if (!attribute) return EINVAL;
        const Descriptor folder = openFolder(cgroup);
        if (!folder.valid()) return errno;
        // An empty text removes the note, and removing one that is not there counts as success.
        // Afterwards note() finds nothing rather than an empty text.
        if (text.empty()) return ::fremovexattr(folder.get(), attribute->c_str()) == 0 || errno == ENODATA ? 0 : errno;
        return ::fsetxattr(folder.get(), attribute->c_str(), text.data(), text.size(), 0) == 0 ? 0 : errno;
    }

private:
    Descriptor openFolder(const std::string& cgroup) {
        const auto path = relative(cgroup);
        const int root = tree();
        if (!path || root < 0) {
            // setNote() hands errno on, so it is set here, after tree(), whose own calls may
            // change it. A bad name outranks a missing mount.
            errno = path ? ENOTSUP : EINVAL;
            return {};
        }
        return Descriptor(::openat(root, path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    }

    static std::optional<std::string> filePath(const std::string& cgroup, std::string_view file) {
        auto path = relative(cgroup);
        if (!path || !cgroupFileName(file)) return std::nullopt;
        // "/a/b" with "cpu.max" gives "a/b/cpu.max", and the root gives "./cpu.max".
        return *path + "/" + std::string(file);
    }

    // The tree's root folder, opened once; -1 without a cgroup2 mount.
    int tree() {
        // Concurrent first callers wait for one attempt. A failed attempt is final too, so a tree
        // mounted later is not noticed by this object.
        std::call_once(opened_, [this] {
            if (const auto mount = mountPoint("/proc"))
                root_.reset(::open(mount->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        });
        return root_.get();
    }

    std::once_flag opened_;
    Descriptor root_;
};

}  // namespace

Cgroups& Cgroups::system() {
    static LinuxCgroups cgroups;
    return cgroups;
}

// Finds the path on the cgroup v2 line: "0::/user.slice/x" gives "/user.slice/x". Lines of v1
// hierarchies, such as "4:memory:/x", are passed over, and a last line without a newline still
// counts.
std::optional<std::string> Cgroups::cgroupLine(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("0::")) return std::string(line.substr(3));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string Cgroups::below(const std::string& cgroup, std::string_view name) {
    return (cgroup.ends_with('/') ? cgroup : cgroup + "/") + std::string(name);
}

std::optional<std::string> Cgroups::cgroupOf(const std::filesystem::path& proc, const std::string& process) {
    const auto text = readFile(proc / process / "cgroup");
    if (!text) return std::nullopt;
    return cgroupLine(*text);
}

std::optional<std::filesystem::path> Cgroups::mountPoint(const std::filesystem::path& proc) {
    const auto mountinfo = readFile(proc / "self" / "mountinfo");
    if (!mountinfo) return std::nullopt;
    std::istringstream lines(*mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // The number of optional fields before " - " varies, so the line is split there and each
        // side is read on its own. In "29 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2
        // rw" the type follows the separator, and the fifth field on the left is the mount point.
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string field;
        for (int i = 0; i < 5 && before >> field; ++i) {
        }
        return unescaped(field);
    }
    return std::nullopt;
}

}  // namespace norvo
