#include "NorvoCore/Foundation/Json.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace norvo {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t minimum = 0;
    char32_t code = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) { length = 2; minimum = 0x80; code = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; minimum = 0x800; code = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; minimum = 0x10000; code = lead & 0x07; }
    else return 0;
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Whether an ASCII byte goes into a string's text as it is.
bool plainInString(unsigned char c, bool escapeSlash) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (c != '/' || !escapeSlash);
}

void writeString(std::string& out, std::string_view text, bool escapeSlash) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // A run of bytes that need no escape goes in at once: long texts cost one copy.
        std::size_t plain = i;
        while (plain < text.size() && plainInString(static_cast<unsigned char>(text[plain]), escapeSlash)) ++plain;
        if (plain > i) {
            out.append(text.substr(i, plain - i));
            i = plain;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += escapeSlash ? "\\/" : "/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

template <class Integer>
void writeNumber(std::string& out, Integer value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Writes a value as one walk over an explicit list of open arrays and objects, so that the
// depth of the value costs heap, not stack.
class Writer {
public:
    explicit Writer(const JsonWriteOptions& options) : options_(options) {}

    bool write(const Json& root) {
        const Json* value = &root;
        while (value) {
            if (!open(*value)) return false;
            value = next();
        }
        return true;
    }

    std::string out;

private:
    // An array or object being written, and where in it the writer is.
    struct Open {
        const Json* container;
        Json::const_iterator at;
        bool first = true;
    };

    // Writes a plain value whole, or the start of an array or object.
    bool open(const Json& value) {
        switch (value.type()) {
            case Json::value_t::null: out += "null"; return true;
            case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
            case Json::value_t::number_integer: writeNumber(out, value.get<int64_t>()); return true;
            case Json::value_t::number_unsigned: writeNumber(out, value.get<uint64_t>()); return true;
            case Json::value_t::number_float: {
                const double number = value.get<double>();
                if (!std::isfinite(number)) return false;
                out += shortestText(number);
                return true;
            }
            case Json::value_t::string:
                writeString(out, value.get_ref<const std::string&>(), options_.escapeSlash);
                return true;
            case Json::value_t::array:
            case Json::value_t::object: {
                if (opened_.size() >= static_cast<std::size_t>(maxRecordJsonDepth)) return false;
                const bool array = value.is_array();
                if (value.empty()) {
                    out += array ? "[]" : "{}";
                    return true;
                }
                out += array ? '[' : '{';
                // The object map is ordered by key bytes, so keys come out sorted at every depth.
                opened_.push_back({&value, value.cbegin()});
                return true;
            }
            default: return false;  // binary and discarded values have no JSON text
        }
    }

    // Closes what is finished and writes what leads to the next value (a comma, a line
    // break, a key); none when the whole value has been written.
    const Json* next() {
        while (!opened_.empty()) {
            Open& top = opened_.back();
            if (top.at == top.container->cend()) {
                newline(opened_.size() - 1);
                out += top.container->is_array() ? ']' : '}';
                opened_.pop_back();
                continue;
            }
            if (!top.first) out += ',';
            top.first = false;
            newline(opened_.size());
            if (top.container->is_object()) {
                writeString(out, top.at.key(), options_.escapeSlash);
                out += options_.pretty ? " : " : ":";
            }
            const Json& value = *top.at;
            ++top.at;
            return &value;
        }
        return nullptr;
    }

    void newline(std::size_t depth) {
        if (!options_.pretty) return;
        out += '\n';
        out.append(depth * 2, ' ');
    }

    const JsonWriteOptions& options_;
    std::vector<Open> opened_;
};

// What the tree of a JSON text takes, as glibc's allocator serves nlohmann's values (measured:
// 83 bytes for each `{}` in an array, 51 for `[]`, 16 for `0`, 64 for `""`, 176 for `{"a":0}`).
namespace treeCost {
constexpr std::size_t slot = 16;      // a value of the root
constexpr std::size_t element = 48;   // a value in an array: its slot, and twice that while the array grows
constexpr std::size_t member = 96;    // an object's member: the map's node with its key and value
constexpr std::size_t object = 64;    // an object's map
constexpr std::size_t array = 32;     // an array's vector
constexpr std::size_t string = 48;    // a string's own object

// The heap block of a text of `length` bytes: none while it fits in the string itself.
constexpr std::size_t text(std::size_t length) { return length <= 15 ? 0 : (length + 1 + 8 + 15) / 16 * 16; }
}  // namespace treeCost

// The kinds of bytes the first pass tells apart; any other byte belongs to a number or a literal.
enum class Byte : unsigned char { token, space, quote, openArray, openObject, close, comma, colon };

constexpr std::array<Byte, 256> byteKinds = [] {
    std::array<Byte, 256> kinds{};
    kinds.fill(Byte::token);
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) kinds[c] = Byte::space;
    kinds['"'] = Byte::quote;
    kinds['['] = Byte::openArray;
    kinds['{'] = Byte::openObject;
    kinds[']'] = Byte::close;
    kinds['}'] = Byte::close;
    kinds[','] = Byte::comma;
    kinds[':'] = Byte::colon;
    return kinds;
}();

Byte byteKindOf(char c) { return byteKinds[static_cast<unsigned char>(c)]; }

// Whether the arrays and objects of a JSON text nest no deeper than `maxDepth` and its tree
// would take no more than `maxCost` bytes, told in one pass before anything is built. Brackets
// inside strings do not count; the text need not be valid (the parser judges that), and for an
// invalid one the figure stands for what the parser would build before it stops.
bool withinLimits(std::string_view text, int maxDepth, std::size_t maxCost) {
    std::vector<char> inObject;  // for each open array or object: whether it is an object
    bool keyNext = false;        // in an object, the next string is a member's key
    std::size_t cost = 0;
    // A value beginning here: its place in what holds it (a member's node counts at its key).
    const auto place = [&]() -> std::size_t {
        if (inObject.empty()) return treeCost::slot;
        return inObject.back() ? 0 : treeCost::element;
    };
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        switch (byteKindOf(*at)) {
            case Byte::space: ++at; continue;
            case Byte::token:
                cost += place();
                do ++at;
                while (at < end && byteKindOf(*at) == Byte::token);
                break;
            case Byte::quote: {
                // To the next quotation mark that no odd run of reverse solidi escapes.
                const char* const from = ++at;
                for (;;) {
                    const void* quote = std::memchr(at, '"', static_cast<std::size_t>(end - at));
                    at = quote ? static_cast<const char*>(quote) : end;
                    if (at == end) break;
                    std::size_t escapes = 0;
                    for (const char* back = at; back > from && back[-1] == '\\'; --back) ++escapes;
                    if (escapes % 2 == 0) break;
                    ++at;
                }
                const std::size_t length = static_cast<std::size_t>(at - from);
                if (at < end) ++at;
                if (keyNext && !inObject.empty() && inObject.back()) {
                    cost += treeCost::member + treeCost::text(length);
                    keyNext = false;
                } else {
                    cost += place() + treeCost::string + treeCost::text(length);
                }
                break;
            }
            case Byte::openArray:
            case Byte::openObject: {
                if (inObject.size() >= static_cast<std::size_t>(maxDepth)) return false;
                const bool object = byteKindOf(*at) == Byte::openObject;
                cost += place() + (object ? treeCost::object : treeCost::array);
                inObject.push_back(object);
                keyNext = object;
                ++at;
                break;
            }
            case Byte::close:
                if (!inObject.empty()) inObject.pop_back();
                keyNext = false;
                ++at;
                break;
            case Byte::comma:
                keyNext = !inObject.empty() && inObject.back();
                ++at;
                break;
            case Byte::colon:
                keyNext = false;
                ++at;
                break;
        }
        if (cost > maxCost) return false;
    }
    return true;
}

// Builds the tree of a text as the parser's own builder does, but takes each string and key
// from the parser rather than copying it: a long string is held once in the tree, not also
// beside it. The parser keeps its open arrays and objects in a list, not on the stack.
class TreeBuilder {
public:
    explicit TreeBuilder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t&) { return false; }  // no JSON text holds one
    bool start_object(std::size_t) {
        open_.push_back(place(Json::object()));
        return true;
    }
    bool key(Json::string_t& name) {
        member_ = &open_.back()->get_ref<Json::object_t&>()[std::move(name)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Where a new value goes: the root, the end of the open array, or the member just named (the
    // last of repeated keys wins). What an open array or object holds stays where it is until it
    // closes, so the places kept stay valid.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (open_.back()->is_array()) {
            auto& array = open_.back()->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

}  // namespace

bool withinJsonLimits(std::string_view text, int maxDepth) { return withinLimits(text, maxDepth, maxJsonCost); }

std::optional<std::string> writeJson(const Json& value, const JsonWriteOptions& options) {
    Writer writer(options);
    if (!writer.write(value)) return std::nullopt;
    return std::move(writer.out);
}

const Json* findMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json& objectList(const Json* value) {
    static const Json none = Json::array();
    if (!value || !value->is_array()) return none;
    for (const auto& item : *value)
        if (!item.is_object()) return none;
    return *value;
}

std::optional<Json> parseJson(std::string_view text, int maxDepth) {
    // nlohmann's parser keeps its open arrays and objects in a list of its own, not on the
    // stack; the look ahead refuses a text nested too deep, or one whose tree would not fit
    // the memory one file may take, before anything is built.
    if (!withinJsonLimits(text, maxDepth)) return std::nullopt;
    Json value;
    TreeBuilder builder(value);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return value;
}

}  // namespace norvo
