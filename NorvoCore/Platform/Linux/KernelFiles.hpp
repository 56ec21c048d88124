// Reading the text the kernel makes for its own files under /proc and /sys.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace norvo::KernelFiles {

// The whole text of an open kernel file, read from its start into `buffer` (grown as
// needed); the count of bytes, or absent when the read fails. The kernel hands over all
// it holds to one read that has room for it, so a short read is the end; a full one is
// tried again with twice the room.
std::optional<std::size_t> readWhole(int fd, std::string& buffer);

// The whole text of a kernel file below an open folder (a /proc/<pid> folder, a cgroup),
// links not followed; absent when it cannot be opened or read (a process gone).
std::optional<std::string> readAt(int folder, const std::string& name);

// The text of a file a monitor reads at every sample ("/proc/stat", a sysfs value). A file
// of the kernel's own file systems is kept open for the life of the process and read again
// from its start, since the kernel makes its text afresh at every read: the path lookup,
// open, status and close of a new read are saved. Any other file (a copy laid out in a
// temporary folder) is read afresh by path every time. Absent when the file cannot be
// read; a kept file whose device or process is gone is opened again once.
std::optional<std::string> read(const std::filesystem::path& path);

}  // namespace norvo::KernelFiles
