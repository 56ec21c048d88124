// One request inbox of the store: a "pending" and a "done" folder holding one JSON file
// per request, named "<id>.json". Requests cross between processes this way only, so
// each file is replaced whole and nothing takes a lock. The inbox's folders are reached from
// the store folder through descriptors, never through a link (`StoreFolder`), and so are their
// files: whatever another process puts in their place, nothing outside the inbox is read,
// written or removed.
#pragma once
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Store/StoreFolder.hpp"

#include <algorithm>
#include <concepts>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// Any coded record with a text `id` (its file name) and a `created` date (its sort key).
template <class R>
concept InboxRecord = CodableRecord<R> && requires(const R& record) {
    { record.id } -> std::convertible_to<std::string>;
    { record.created } -> std::convertible_to<Date>;
};

namespace InboxFiles {

// An id names a file only when it is one plain, non-empty file-name component: no
// solidus, no NUL byte (the system calls would cut the name there), not "." or "..".
bool isSafeID(std::string_view id);

// "<id>.json", or nothing for an id that is not a plain file name.
std::optional<std::string> fileName(std::string_view id);

// The folder `below` ("<inbox>/pending", "<inbox>/done") of the store `store`, made when asked.
std::optional<StoreFolder> open(const std::filesystem::path& store, const std::string& below, bool make);

// Calls `visit` with the name and content of each readable regular file of the folder whose
// extension is exactly "json" (hidden ones included), one file at a time: only one file's
// content is held at once, however many and however large the files are.
void eachJSONFile(const StoreFolder& folder,
                  const std::function<void(const std::string& name, const std::string& content)>& visit);

// Moves the entry `name` of `folder` out of the inbox's way, to "<name>.misnamed-<seconds since
// 1970>": a request filed under a name other than its id, which no answer would ever remove.
// It is kept for a look, never replaced by another.
void setAsideMisnamed(const StoreFolder& folder, const std::string& name);

// Writes the file `name` (creating the folders), replacing one of that name; false when it
// could not be written (such as a name too long for a file).
bool write(const std::filesystem::path& store, const std::string& below, const std::string& name,
           std::string_view bytes);
// The file's content; nothing when it is missing, unreadable or no regular file.
std::optional<std::string> read(const std::filesystem::path& store, const std::string& below,
                                const std::string& name);
// Removes the file; a failure (such as a file already gone) is ignored.
void remove(const std::filesystem::path& store, const std::string& below, const std::string& name);

}  // namespace InboxFiles

template <InboxRecord Record>
class Inbox {
public:
    // `folder` is the inbox's own folder in the store, such as "<store>/suggestions"; its files
    // are written with the store's encoder and read with its decoder.
    explicit Inbox(const std::filesystem::path& folder) : Inbox(folder, NorvoStore::encoder(), NorvoStore::decoder()) {}
    // An inbox whose files are written and read with `coder`, which must outlive it.
    Inbox(const std::filesystem::path& folder, const Coder& coder) : Inbox(folder, coder, coder) {}

    std::filesystem::path pendingFolder() const { return store_ / pending_; }
    std::filesystem::path doneFolder() const { return store_ / done_; }
    // The store folder and, below it, the inbox's two folders.
    const std::filesystem::path& store() const { return store_; }
    const std::string& pendingBelow() const { return pending_; }
    const std::string& doneBelow() const { return done_; }

    // Writes the pending file (creating the folders), replacing one of the same name; false
    // when it could not be written (such as an id too long for a file name).
    bool post(const Record& record) const { return write(record, pending_); }

    // Every pending request that decodes, oldest `created` first; equal dates keep the
    // folder's order. Only a file named after the id inside it is a request: the answer goes to
    // that name and removes that file. Any other that decodes is set aside, so that each id has
    // one request and one answer. Files are read and decoded one at a time.
    std::vector<Record> pending() const {
        std::vector<Record> records;
        const auto folder = InboxFiles::open(store_, pending_, false);
        if (!folder) return records;
        InboxFiles::eachJSONFile(*folder, [&](const std::string& name, const std::string& content) {
            auto record = reader_->template decode<Record>(content);
            if (!record) return;
            if (InboxFiles::fileName(record->id) == name) records.push_back(std::move(*record));
            else InboxFiles::setAsideMisnamed(*folder, name);
        });
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.created < b.created; });
        return records;
    }

    // Writes the record as the caller answered it to the done folder, then removes the
    // pending file, so that a request is never in neither folder. When the done file could
    // not be written the request stays pending; the answer says whether it was.
    bool answer(const Record& record) const {
        if (!write(record, done_)) return false;
        InboxFiles::remove(store_, pending_, *InboxFiles::fileName(record.id));
        return true;
    }

    // The done version when there is one, else the pending one; only a record of that id.
    std::optional<Record> find(std::string_view id) const {
        const auto name = InboxFiles::fileName(id);
        if (!name) return std::nullopt;
        for (const std::string* below : {&done_, &pending_})
            if (auto record = read(*below, *name); record && record->id == id) return record;
        return std::nullopt;
    }

private:
    Inbox(const std::filesystem::path& folder, const Coder& writer, const Coder& reader)
        : store_(folder.parent_path()),
          pending_(folder.filename().string() + "/pending"),
          done_(folder.filename().string() + "/done"),
          writer_(&writer),
          reader_(&reader) {}

    bool write(const Record& record, const std::string& below) const {
        const auto name = InboxFiles::fileName(record.id);
        const auto bytes = name ? writer_->encode(record) : std::nullopt;
        return bytes && InboxFiles::write(store_, below, *name, *bytes);
    }
    std::optional<Record> read(const std::string& below, const std::string& name) const {
        const auto bytes = InboxFiles::read(store_, below, name);
        if (!bytes) return std::nullopt;
        return reader_->template decode<Record>(*bytes);
    }

    std::filesystem::path store_;
    std::string pending_;
    std::string done_;
    const Coder* writer_;
    const Coder* reader_;
};

}  // namespace norvo
