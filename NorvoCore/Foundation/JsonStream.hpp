// A JSON text read as it streams past, for files too large to hold whole: judged as strictly as
// `parseJson` judges a text (the same grammar and leading byte order mark, valid UTF-8, control
// characters escaped, no unpaired surrogate escape, no number beyond a double's range, nesting
// within a limit), while no string, number or key is ever held whole. What it takes stays
// within one piece of the file and a byte for each open array or object, however long the text
// or any string in it.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <cstddef>
#include <string_view>

namespace norvo {

// How many bytes of a key, as decoded, the reader hands on: enough for any key a reader of a
// stream looks for.
inline constexpr std::size_t jsonKeyStart = 256;

// What the reader tells as it goes, in the text's order. `depth` counts the arrays and objects
// around the place: 0 for the text's own value, 1 for what is directly inside it, and so on.
class JsonStreamHandler {
public:
    virtual ~JsonStreamHandler() = default;
    // An object (`object`) or an array begins, or ends, at `depth`.
    virtual void begin(bool object, std::size_t depth) = 0;
    virtual void end(bool object, std::size_t depth) = 0;
    // A member's key, at the depth of its value: its first `jsonKeyStart` bytes as decoded, and
    // whether that is all of it.
    virtual void key(std::string_view start, bool whole, std::size_t depth) = 0;
    // A string, a number, true, false or null.
    virtual void scalar(std::size_t depth) = 0;
};

// Reads the JSON text of the open file `descriptor`, from where it stands to its end, in pieces;
// true when it was one valid text nested no deeper than `maxDepth`. The handler hears every
// event up to the first fault, where reading stops (a failed read is one).
bool readJsonStream(int descriptor, JsonStreamHandler& handler, int maxDepth = maxJsonDepth);
// The same for a text in memory.
bool readJsonStream(std::string_view text, JsonStreamHandler& handler, int maxDepth = maxJsonDepth);

}  // namespace norvo
