// The store folder that every front end shares, its JSON coders and its atomic writer.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Files.hpp"

#include <filesystem>

namespace norvo {

struct NorvoStore {
    // KSTNORVO_STORE_DIR when set and not empty (a relative path against the current
    // folder of that moment, no tilde expansion), else "KestuNorvo" under the user's
    // data folder ($XDG_DATA_HOME, else ~/.local/share). Fixed at first use.
    static const std::filesystem::path& root();

    // Compact UTF-8, keys sorted, ISO 8601 dates with whole seconds, "\/" for a solidus.
    static const Coder& encoder();
    // ISO 8601 dates.
    static const Coder& decoder();

    // Creates the parent folder (mode 0700), encodes with the encoder and replaces the
    // whole file atomically. Every failure is swallowed; a value that cannot be encoded
    // leaves the old file as it was.
    template <class T>
    static void writeJSON(const T& value, const std::filesystem::path& file) {
        writeEncoded(encoder().encode(value), file);
    }

    // Reads and decodes a whole store file; missing, unreadable or undecodable is absent.
    template <class T>
    static std::optional<T> readJSON(const std::filesystem::path& file) {
        const auto bytes = readFile(file);
        if (!bytes) return std::nullopt;
        return decoder().decode<T>(*bytes);
    }

private:
    static void writeEncoded(const std::optional<std::string>& bytes, const std::filesystem::path& file);
};

}  // namespace norvo
