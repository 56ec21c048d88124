// A store file that several processes change: every change is one read-modify-write under an
// exclusive flock on a lock file beside it, so that no process's change is lost. Readers take
// no lock; the file is always replaced whole, so they see one version or the next.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace norvo {

// An exclusive flock on a lock file, held for the object's life. The lock file is the entry
// `name` of an open folder, opened for reading and writing (close-on-exec) and never removed.
// Other processes of the user may plant entries in the folder, so it is opened only as itself:
// a link in its place is never followed (ELOOP) and anything but a regular file is refused
// (EINVAL), so that nothing is made or opened outside; when nothing is there, it is made new
// with `mode` (never through anything that appeared there meanwhile).
class FileLock final {
public:
    enum class Wait { untilFree, never };

    FileLock(int folder, const std::string& name, Wait wait = Wait::untilFree, unsigned mode = 0644);
    // The same in the folder holding `lockFile`, which is opened as given (the store folder, or a
    // folder its owner names).
    explicit FileLock(const std::filesystem::path& lockFile, Wait wait = Wait::untilFree, unsigned mode = 0644);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool opened() const { return fd_ >= 0; }  // the lock file could be opened
    bool held() const { return held_; }
    // Why it could not be opened or taken (an errno value); 0 when held.
    int failure() const { return failure_; }

private:
    int fd_ = -1;
    bool held_ = false;
    int failure_ = 0;
};

// Where one locked file lives and what happens when its lock file cannot be opened. The lock
// file lies beside the file, in a folder that is opened as given (made, mode 0700, when
// missing); both are reached by name in it, never through a link in their place.
struct LockedFile {
    std::filesystem::path file;
    std::filesystem::path lockFile;
    // When the lock file cannot be opened: false refuses the change (nothing runs, nothing is
    // written); true lets it go on without the lock. A lock that was opened but could not be
    // taken always refuses.
    bool goOnWithoutLock = false;
    unsigned mode = 0644;  // of a newly written data file
};

namespace detail {

// The lock taken and the file read under it, for one update.
class LockedRead final {
public:
    LockedRead(const LockedFile& where, const Clock& clock);
    ~LockedRead();
    LockedRead(const LockedRead&) = delete;
    LockedRead& operator=(const LockedRead&) = delete;

    // The lock is held (or may be gone without), and nothing but a regular file (or nothing)
    // has the file's name. When not, errno is set to why.
    bool mayChange() const;
    // The content, when the file was there and readable.
    const std::optional<std::string>& bytes() const { return bytes_; }
    // The caller could not decode the content: it is set aside before the first write.
    void markDamaged() { damaged_ = true; }
    // Sets a damaged file aside, then replaces the file atomically; true when stored.
    bool store(const std::optional<std::string>& encoded);
    // For a file that exists only while it holds something: sets a damaged file aside,
    // else removes the file; true when it is gone (also when it was not there).
    bool remove();

private:
    const LockedFile& where_;
    const Clock& clock_;
    int refused_ = 0;  // the errno value of what keeps the file from being read or written over
    int folder_ = -1;  // where the file and its lock are
    std::string name_;
    FileLock lock_;
    std::optional<std::string> bytes_;
    bool damaged_ = false;
};

}  // namespace detail

// The locked read-modify-write: takes the lock, reads the file and decodes it with `decode`
// (text → optional value; a missing file gives a default value, an undecodable one is set
// aside as "<name>.damaged-<seconds>" before it is first written over), runs `change` on the
// value, encodes it with `encode` (value → optional text) and replaces the file atomically.
//
// The answer says whether the result was stored: for a change that returns nothing, true or
// false; otherwise the change's value, or nothing when it was not stored, with errno telling
// why. Without the lock the change does not run (unless `goOnWithoutLock` applies), nor when a
// link or anything but a regular file has the file's name; a failed encode (such as a text
// its reader would refuse, EFBIG) or write stores nothing and leaves the old file. The lock
// is not re-entrant: a change must not update the same file again.
template <class Value, class Decode, class Encode, class Change>
auto updateLocked(const LockedFile& where, Decode&& decode, Encode&& encode, Change&& change,
                  const Clock& clock = SystemClock::shared()) {
    using Answer = std::invoke_result_t<Change&, Value&>;
    detail::LockedRead read(where, clock);
    Value value{};
    if (read.mayChange() && read.bytes()) {
        if (std::optional<Value> decoded = decode(std::string_view(*read.bytes()))) value = std::move(*decoded);
        else read.markDamaged();
    }
    // An encoder that fails without saying why leaves errno 0, which the store makes EINVAL.
    const auto encoded = [&] {
        errno = 0;
        return encode(std::as_const(value));
    };
    if constexpr (std::is_void_v<Answer>) {
        if (!read.mayChange()) return false;
        change(value);
        return read.store(encoded());
    } else {
        using Optional = std::optional<std::decay_t<Answer>>;
        if (!read.mayChange()) return Optional{};
        Optional answer{change(value)};
        if (!read.store(encoded())) return Optional{};
        return answer;
    }
}

// The same with the shared coders.
template <class Value, class Change>
auto updateLocked(const LockedFile& where, const Coder& decoder, const Coder& encoder, Change&& change,
                  const Clock& clock = SystemClock::shared()) {
    return updateLocked<Value>(
        where, [&](std::string_view bytes) { return decoder.decode<Value>(bytes); },
        [&](const Value& value) { return encoder.encode(value); }, std::forward<Change>(change), clock);
}

}  // namespace norvo
