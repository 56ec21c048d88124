/*
 * Turns property-list bytes into JSON through one of two readers, chosen by the first eight bytes.
 * The XML reader lets libxml2 build a tree and walks it with xmlValue; the Binary class follows
 * object references from the trailer through the offset table. Both recurse into arrays and
 * dictionaries, and both give up on the whole list when one nested value is malformed, so a caller
 * gets a complete value or nothing. A data block is a null value, which is not the same as that
 * failure.
 */
#include "NorvoCore/Foundation/PropertyList.hpp"

#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace norvo::PropertyList {

namespace {

// ---- XML form --------------------------------------------------------------------------

bool named(const xmlNode* node, const char* name) {
    return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string content(const xmlNode* node) {
    // libxml2 allocates this text for the caller, so it is copied and then released with xmlFree.
    // It joins the text of all nested nodes.
    xmlChar* text = xmlNodeGetContent(node);
    if (!text) return {};
    std::string result(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return result;
}

const xmlNode* nextElement(const xmlNode* node) {
    while (node && node->type != XML_ELEMENT_NODE) node = node->next;
    // Returns the given node itself when it is an element, so a loop must pass child->next to move
    // on. The whitespace and comments between elements are skipped this way.
    return node;
}

std::optional<Json> integerValue(std::string_view text) {
    text = trimmed(text, " \t\r\n");
    // std::from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.starts_with("0x") || text.starts_with("0X")) {
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
        // The end test refuses trailing characters, and a bare "0x" has no digits to read. "0xFF"
        // gives 255.
        if (error != std::errc{} || end != text.data() + text.size() || text.size() == 2) return std::nullopt;
        return Json(value);
    }
    if (text.empty()) return std::nullopt;
    const char* last = text.data() + text.size();
    int64_t value = 0;
    // Signed is tried first, so negative numbers and ordinary sizes come back as int64_t. "12a"
    // stops at the "a", fails the end test in both tries and is refused.
    if (const auto read = std::from_chars(text.data(), last, value); read.ec == std::errc{} && read.ptr == last)
        return Json(value);
    // 18446744073709551615 overflows the signed try and fits here; one more than that fits neither
    // and gives nothing.
    uint64_t big = 0;  // values beyond the signed range
    if (const auto read = std::from_chars(text.data(), last, big); read.ec == std::errc{} && read.ptr == last)
        return Json(big);
    return std::nullopt;
}

// Picks the conversion by element name and calls itself for the members of arrays and
// dictionaries. An unknown element gives nothing, which each caller passes upward.
std::optional<Json> xmlValue(const xmlNode* node) {
    if (named(node, "string")) return Json(content(node));
    if (named(node, "integer")) return integerValue(content(node));
    if (named(node, "real")) {
        // The text is copied into its own string because content returns a temporary, while
        // from_chars below works on pointers.
        const std::string text(trimmed(content(node), " \t\r\n"));
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return Json(value);
    }
    if (named(node, "true")) return Json(true);
    if (named(node, "false")) return Json(false);
    if (named(node, "date")) {
        // Going through Date gives the text the same form as the dates of the binary reader.
        const auto date = Date::fromISO8601(trimmed(content(node), " \t\r\n"));
        if (!date) return std::nullopt;
        return Json(date->iso8601());
    }
    if (named(node, "data")) return Json(nullptr);
    if (named(node, "array")) {
        Json array = Json::array();
        for (auto* child = nextElement(node->children); child; child = nextElement(child->next)) {
            auto value = xmlValue(child);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
        }
        return array;
    }
    if (named(node, "dict")) {
        Json object = Json::object();
        // Keys and values are siblings that take turns. Each round reads a key and the element
        // after it, then sets key to that value, so the loop's own step lands on the next key. A
        // key without a value fails the dictionary.
        for (auto* key = nextElement(node->children); key; key = nextElement(key->next)) {
            if (!named(key, "key")) return std::nullopt;
            const xmlNode* valueNode = nextElement(key->next);
            if (!valueNode) return std::nullopt;
            auto value = xmlValue(valueNode);
            if (!value) return std::nullopt;
            // A repeated key keeps its last value.
            object[content(key)] = std::move(*value);
            key = valueNode;
        }
        return object;
    }
    return std::nullopt;
}

// A document type alone is fine, as is none at all; only general or parameter entities declared in
// it count.
bool declaresEntities(const xmlDtd* dtd) { return dtd && (dtd->entities || dtd->pentities); }

std::optional<Json> parseXML(std::string_view bytes) {
    // xmlReadMemory takes its length as an int, so a larger size would be cut by the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    // The tree lives as long as this pointer, and xmlValue copies all it needs into JSON before
    // then. The flags forbid network access and keep libxml2 from printing its messages.
    // XML_PARSE_HUGE is left out, so the library's own nesting limit also bounds the recursion of
    // xmlValue.
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (!document) return std::nullopt;
    // Text is taken with entity references expanded: a document that declares entities could
    // expand a few kilobytes into gigabytes. Property lists declare none.
    if (declaresEntities(document->intSubset) || declaresEntities(document->extSubset)) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root) return std::nullopt;
    // The value is the first element inside the wrapper. A root with another name is itself read
    // as the value.
    if (named(root, "plist")) {
        root = nextElement(root->children);
        if (!root) return std::nullopt;
    }
    return xmlValue(root);
}

// ---- Binary form -----------------------------------------------------------------------

class Binary {
public:
    // Keeps only a view, so the bytes must outlive the reader. Control runs from read, which
    // checks the trailer and fills the fields, to object, which resolves a reference, to decode,
    // which calls object again for each member of a container.
    explicit Binary(std::string_view bytes) : bytes_(bytes) {}

    std::optional<Json> read() {
        static constexpr std::size_t headerSize = 8;
        static constexpr std::size_t trailerSize = 32;
        if (bytes_.size() < headerSize + trailerSize) return std::nullopt;
        const std::size_t trailer = bytes_.size() - trailerSize;
        // The two widths sit at bytes 6 and 7 of the trailer, followed by three 8-byte numbers
        // that end exactly at its 32nd byte.
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        const uint64_t count = number(trailer + 8, 8);
        const uint64_t top = number(trailer + 16, 8);
        const uint64_t table = number(trailer + 24, 8);
        // This must come before the divisions by these widths, here and in decode. Eight is also
        // the most that number can hold.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::nullopt;
        if (count == 0 || top >= count || table < headerSize || table > trailer) return std::nullopt;
        // Dividing avoids a product that could overflow. With 10 bytes between table and trailer
        // and 2-byte offsets, at most 5 objects pass. Later reads of the offset table rely on this
        // check.
        if (count > (trailer - table) / offsetSize_) return std::nullopt;
        count_ = count;
        table_ = static_cast<std::size_t>(table);
        end_ = static_cast<std::size_t>(table);
        // The count is bounded by the file's size at this point, so a false count cannot force a
        // huge allocation.
        visiting_.assign(static_cast<std::size_t>(count), false);
        // Every value of a file whose containers are not shared comes from one reference in the
        // file, so the file's size bounds their number. Containers that refer to the same
        // objects again and again would multiply it with every level.
        budget_ = count_ + bytes_.size();
        return object(top, 0);
    }

private:
    // Bounds the recursion between object and decode. The visiting marks stop loops, but not a
    // long chain of different arrays.
    static constexpr int maxDepth = 128;

    // The cast keeps bytes above 0x7F from turning negative where char is signed. Bounds are the
    // caller's duty.
    uint8_t byte(std::size_t at) const { return static_cast<uint8_t>(bytes_[at]); }
    // A big-endian unsigned number of `size` bytes (at most 8) at `at`, which the caller
    // has checked to lie in bounds.
    uint64_t number(std::size_t at, std::size_t size) const {
        uint64_t value = 0;
        // The bytes 01 02 give 1 * 256 + 2 = 258.
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byte(at + i);
        return value;
    }
    // Written as a subtraction because at + size could wrap around for a huge size. The first test
    // keeps end_ - at from wrapping. A size of 0 at end_ passes.
    bool within(std::size_t at, uint64_t size) const { return at <= end_ && size <= end_ - at; }

    std::optional<std::size_t> offsetOf(uint64_t ref) const {
        if (ref >= count_) return std::nullopt;
        const uint64_t offset = number(table_ + static_cast<std::size_t>(ref) * offsetSize_, offsetSize_);
        // Objects lie after the 8-byte header and before the offset table. An offset below end_
        // also lets decode read the marker without a check of its own.
        if (offset < 8 || offset >= end_) return std::nullopt;
        return static_cast<std::size_t>(offset);
    }

    // The element count of a marker whose low nibble is 15: an integer object follows.
    std::optional<uint64_t> length(std::size_t& at, uint8_t nibble) const {
        // Smaller counts are in the marker itself, and at already points to the contents.
        // Otherwise at is moved past the integer: after marker 5F, the bytes 10 14 mean 20
        // characters and move at by 2.
        if (nibble != 0x0F) return nibble;
        if (!within(at, 1)) return std::nullopt;
        const uint8_t marker = byte(at);
        if ((marker & 0xF0) != 0x10) return std::nullopt;
        // The low nibble is a power of two: 0x10 is followed by 1 byte, 0x13 by 8.
        const std::size_t size = std::size_t{1} << (marker & 0x0F);
        if (size > 8 || !within(at + 1, size)) return std::nullopt;
        const uint64_t value = number(at + 1, size);
        at += 1 + size;
        return value;
    }

    std::optional<Json> object(uint64_t ref, int depth) {
        // Thirty nested arrays that each hold the next one twice stay within the depth limit but
        // stand for about 2^30 values; the budget stops them.
        if (depth > maxDepth || budget_ == 0) return std::nullopt;
        --budget_;
        const auto start = offsetOf(ref);
        if (!start) return std::nullopt;
        const std::size_t index = static_cast<std::size_t>(ref);
        if (visiting_[index]) return std::nullopt;  // a container that holds itself
        visiting_[index] = true;
        auto value = decode(*start, depth);
        // Cleared again so that other containers may refer to the same object. Only an object that
        // is still being decoded further up is refused.
        visiting_[index] = false;
        return value;
    }

    std::optional<Json> decode(std::size_t at, int depth) {
        const uint8_t marker = byte(at);
        const uint8_t nibble = marker & 0x0F;
        ++at;
        // The high nibble is the kind of object, the low one its size or count. From here on, at
        // points behind the marker.
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return Json(false);
            if (marker == 0x09) return Json(true);
            if (marker == 0x00) return Json(nullptr);
            return std::nullopt;
        case 0x1: {
            // Widths of 1, 2, 4, 8 and 16 bytes pass. One byte FF gives 255, while eight bytes FF
            // give -1.
            const std::size_t size = std::size_t{1} << nibble;
            if (size > 16 || !within(at, size)) return std::nullopt;
            if (size == 16) {  // 128-bit: only the low half fits
                const uint64_t low = number(at + 8, 8);
                // With a zero high half the low half is unsigned, so 2^63 stays positive.
                // Otherwise it is taken as signed: sixteen bytes FF give -1.
                return number(at, 8) == 0 ? Json(low) : Json(static_cast<int64_t>(low));
            }
            // Eight bytes are signed; shorter integers are unsigned and fit either way.
            return Json(static_cast<int64_t>(number(at, size)));
        }
        case 0x2: {
            const std::size_t size = std::size_t{1} << nibble;
            if (!within(at, size)) return std::nullopt;
            if (size == 4) {
                const auto raw = static_cast<uint32_t>(number(at, 4));
                float value = 0;
                // number has already put the bytes in native order, so copying the bits gives the
                // float they encode.
                std::memcpy(&value, &raw, 4);
                return Json(static_cast<double>(value));
            }
            if (size == 8) {
                const uint64_t raw = number(at, 8);
                double value = 0;
                std::memcpy(&value, &raw, 8);
                return Json(value);
            }
            return std::nullopt;
        }
        case 0x3: {
            if (marker != 0x33 || !within(at, 8)) return std::nullopt;
            const uint64_t raw = number(at, 8);
            double seconds = 0;
            std::memcpy(&seconds, &raw, 8);
            const Date date = Date::since2001(seconds);
            // Any 64 bits can arrive here, NaN and huge values included, so the date is checked
            // before it is turned into text.
            if (!date.isWritable()) return std::nullopt;
            return Json(date.iso8601());
        }
        case 0x4: {
            const auto size = length(at, nibble);
            // The contents are not read, but a block that runs past the objects still makes the
            // list malformed.
            if (!size || !within(at, *size)) return std::nullopt;
            return Json(nullptr);
        }
        case 0x5: {  // ASCII text
            const auto size = length(at, nibble);
            if (!size || !within(at, *size)) return std::nullopt;
            return Json(std::string(bytes_.substr(at, static_cast<std::size_t>(*size))));
        }
        case 0x6: {  // UTF-16 big-endian text, counted in code units
            const auto units = length(at, nibble);
            // The count is compared before it is doubled: 2^63 units times 2 would wrap to 0 and
            // pass within.
            if (!units || *units > end_ / 2 || !within(at, *units * 2)) return std::nullopt;
            return Json(utf16(at, static_cast<std::size_t>(*units)));
        }
        case 0xA: {
            const auto size = length(at, nibble);
            // As with UTF-16 text, the division keeps the product from wrapping. It also limits
            // the loop to references that are really in the file.
            if (!size || *size > end_ / refSize_ || !within(at, *size * refSize_)) return std::nullopt;
            Json array = Json::array();
            for (uint64_t i = 0; i < *size; ++i) {
                auto value = object(number(at + static_cast<std::size_t>(i) * refSize_, refSize_), depth + 1);
                if (!value) return std::nullopt;
                array.push_back(std::move(*value));
            }
            return array;
        }
        case 0xD: {
            const auto size = length(at, nibble);
            if (!size || *size > end_ / (2 * refSize_) || !within(at, *size * 2 * refSize_)) return std::nullopt;
            Json dict = Json::object();
            // All key references come first, then all value references. With 1-byte references and
            // two entries, the keys are at at and at + 1, their values at at + 2 and at + 3.
            const std::size_t values = at + static_cast<std::size_t>(*size) * refSize_;
            for (uint64_t i = 0; i < *size; ++i) {
                const std::size_t step = static_cast<std::size_t>(i) * refSize_;
                auto key = object(number(at + step, refSize_), depth + 1);
                if (!key || !key->is_string()) return std::nullopt;
                auto value = object(number(values + step, refSize_), depth + 1);
                if (!value) return std::nullopt;
                // A repeated key keeps its last value, as in the XML form.
                dict[key->get<std::string>()] = std::move(*value);
            }
            return dict;
        }
        default:
            return std::nullopt;
        }
    }

    std::string utf16(std::size_t at, std::size_t units) const {
        std::string text;
        text.reserve(units);
        for (std::size_t i = 0; i < units; ++i) {
            const auto unit = static_cast<uint32_t>(number(at + 2 * i, 2));
            // A high surrogate needs a second unit within the text; the count test keeps the look
            // ahead from reading past it.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
                const auto low = static_cast<uint32_t>(number(at + 2 * (i + 1), 2));
                if (low >= 0xDC00 && low < 0xE000) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
                    // i skips the low half just used.
                    appendUTF8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // Only the lone half becomes U+FFFD; the unit after it is read on its own in the next
            // round.
            appendUTF8(text, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);  // a lone surrogate
        }
        return text;
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    uint64_t count_ = 0;
    std::size_t table_ = 0;
    std::size_t end_ = 0;  // objects lie before the offset table
    std::vector<bool> visiting_;
    uint64_t budget_ = 0;  // values this read may still produce
};

}  // namespace

std::optional<Json> parse(std::string_view bytes) {
    // Anything without this exact header goes to the XML parser, which refuses what it cannot
    // read.
    if (bytes.starts_with("bplist00")) return Binary(bytes).read();
    return parseXML(bytes);
}

std::optional<Json> dictionary(const std::filesystem::path& file) {
    const auto bytes = readFile(file);
    if (!bytes) return std::nullopt;
    auto value = parse(*bytes);
    // A list whose root is an array or a text parses well but gives nothing here.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

}  // namespace norvo::PropertyList
