// One request inbox of the store: a "pending" and a "done" folder holding one JSON file
// per request, named "<id>.json". Requests cross between processes this way only, so
// each file is replaced whole and nothing takes a lock.
#pragma once
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <concepts>
#include <filesystem>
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

struct File {
    std::string name;
    std::string content;
};

// Every readable entry of `folder` (not its subfolders, hidden entries included) whose
// extension is exactly "json", by name with its content. A folder that cannot be listed has
// none.
std::vector<File> jsonFiles(const std::filesystem::path& folder);

// Moves the entry `name` of `folder` out of the inbox's way, to "<name>.misnamed-<seconds since
// 1970>": a request filed under a name other than its id, which no answer would ever remove.
// It is kept for a look, never replaced by another.
void setAsideMisnamed(const std::filesystem::path& folder, const std::string& name);

// Removes a file; a failure (such as a file already gone) is ignored.
void remove(const std::filesystem::path& file);

}  // namespace InboxFiles

template <InboxRecord Record>
class Inbox {
public:
    // `folder` is the inbox's own folder, such as "<store>/suggestions"; its files are
    // written with the store's encoder and read with its decoder.
    explicit Inbox(const std::filesystem::path& folder)
        : pending_(folder / "pending"), done_(folder / "done"), writer_(&NorvoStore::encoder()),
          reader_(&NorvoStore::decoder()) {}
    // An inbox whose files are written and read with `coder`, which must outlive it.
    Inbox(const std::filesystem::path& folder, const Coder& coder)
        : pending_(folder / "pending"), done_(folder / "done"), writer_(&coder), reader_(&coder) {}

    const std::filesystem::path& pendingFolder() const { return pending_; }
    const std::filesystem::path& doneFolder() const { return done_; }

    // "<id>.json" in `folder`, or nothing for an id that is not a plain file name.
    static std::optional<std::filesystem::path> fileIn(const std::filesystem::path& folder, std::string_view id) {
        if (!InboxFiles::isSafeID(id)) return std::nullopt;
        return folder / (std::string(id) + ".json");
    }

    // Writes the pending file (creating the folders), replacing one of the same name; false
    // when it could not be written (such as an id too long for a file name).
    bool post(const Record& record) const {
        const auto file = fileIn(pending_, record.id);
        return file && write(record, *file);
    }

    // Every pending request that decodes, oldest `created` first; equal dates keep the
    // folder's order. Only a file named after the id inside it is a request: the answer goes to
    // that name and removes that file. Any other that decodes is set aside, so that each id has
    // one request and one answer.
    std::vector<Record> pending() const {
        std::vector<Record> records;
        for (auto& file : InboxFiles::jsonFiles(pending_)) {
            auto record = reader_->template decode<Record>(file.content);
            if (!record) continue;
            const auto own = fileIn(pending_, record->id);
            if (own && own->filename().string() == file.name) records.push_back(std::move(*record));
            else InboxFiles::setAsideMisnamed(pending_, file.name);
        }
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.created < b.created; });
        return records;
    }

    // Writes the record as the caller answered it to the done folder, then removes the
    // pending file, so that a request is never in neither folder. When the done file could
    // not be written the request stays pending; the answer says whether it was.
    bool answer(const Record& record) const {
        const auto done = fileIn(done_, record.id);
        if (!done || !write(record, *done)) return false;
        InboxFiles::remove(*fileIn(pending_, record.id));
        return true;
    }

    // The done version when there is one, else the pending one; only a record of that id.
    std::optional<Record> find(std::string_view id) const {
        const auto done = fileIn(done_, id);
        if (!done) return std::nullopt;
        if (auto record = read(*done); record && record->id == id) return record;
        if (auto record = read(*fileIn(pending_, id)); record && record->id == id) return record;
        return std::nullopt;
    }

private:
    // As `NorvoStore::writeJSON` and `readJSON` do, with this inbox's coders.
    bool write(const Record& record, const std::filesystem::path& file) const {
        const auto bytes = writer_->encode(record);
        makeFolders(file.parent_path());
        return bytes && writeFileAtomically(file, *bytes);
    }
    std::optional<Record> read(const std::filesystem::path& file) const {
        const auto bytes = readFile(file);
        if (!bytes) return std::nullopt;
        return reader_->template decode<Record>(*bytes);
    }

    std::filesystem::path pending_;
    std::filesystem::path done_;
    const Coder* writer_;
    const Coder* reader_;
};

}  // namespace norvo
