// The one JSON value type of the library, and the one writer that controls its text.
#pragma once
#include <nlohmann/json.hpp>

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// Keeps signed, unsigned and floating numbers apart; object keys are held sorted.
using Json = nlohmann::json;

struct JsonWriteOptions {
    bool escapeSlash = true;  // "\/" inside strings, as the store files have it
    bool pretty = false;      // one member per line, two spaces a level
};

// The deepest nesting of arrays and objects that `parseJson` reads unless told otherwise. Files
// of other programs nest under ten levels; a limit keeps a crafted one from exhausting the stack
// of whoever copies, compares or walks the value, which nlohmann does by recursion.
inline constexpr int maxJsonDepth = 512;

// The deepest nesting that the writer writes and the coders read: two levels (a folder's record
// and the list of its children) for each of the PATH_MAX/2 folders a path can name, and room for
// the records around them, so that the report of any folder tree can be stored and read back
// (the disk-usage scanner folds folders whose path is longer into an ancestor). The writer, the
// parser and the coders work through such a value without recursion.
inline constexpr int maxRecordJsonDepth = PATH_MAX + 256;

// The most memory the tree of one parsed text may take, in bytes, as `parseJson` estimates it
// before building anything: with the text itself (at most `maxFileBytes` from a file) and what
// is decoded from the tree, reading any one store file stays within 512 MiB. A tree costs up to
// about 30 times its text (60 MiB of `{},` would take 1.9 GB); a store file's own records, about
// ten times theirs.
inline constexpr std::size_t maxJsonCost = 192u << 20;

// Writes `value` with sorted keys at every depth and numbers in their shortest
// round-trip form (12.0 is written 12). Fails on a non-finite number or a binary value.
// Invalid UTF-8 inside a string is written as U+FFFD. Fails on nesting deeper than
// `maxRecordJsonDepth`.
std::optional<std::string> writeJson(const Json& value, const JsonWriteOptions& options = {});

// Parses one JSON text (strict: invalid UTF-8 and trailing garbage fail). A text nested deeper
// than `maxDepth`, or whose tree would take more than `maxJsonCost`, fails before anything is
// built, however deep or long it goes.
std::optional<Json> parseJson(std::string_view text, int maxDepth = maxJsonDepth);

// Whether `parseJson` with `maxDepth` would take a text of this size and shape: its nesting and
// the cost of its tree within the limits (its validity is not judged). For writers that must
// never store what their reader refuses.
bool withinJsonLimits(std::string_view text, int maxDepth = maxJsonDepth);

// The member under `key`; none when `object` is no object or has no such member.
const Json* findMember(const Json& object, std::string_view key);

// The value as a list of objects; none, anything else, or a list holding anything but
// objects gives an empty list: a reader that skipped the odd entries would take a damaged
// list for a good one. The list answered is `*value` itself or a lasting empty one.
const Json& objectList(const Json* value);

}  // namespace norvo
