#include "NorvoCore/Foundation/Json.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <charconv>
#include <cmath>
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

void writeString(std::string& out, std::string_view text, bool escapeSlash) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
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

// Whether the arrays and objects of a JSON text nest no deeper than the limit. Brackets inside
// strings do not count; the text need not be valid (the parser judges that).
bool nestsWithinLimit(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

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
    // stack; the look ahead refuses a text nested too deep before anything is built.
    if (!nestsWithinLimit(text, maxDepth)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace norvo
