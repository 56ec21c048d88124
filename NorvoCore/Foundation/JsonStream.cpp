#include "NorvoCore/Foundation/JsonStream.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace norvo {
namespace {

constexpr std::size_t streamPieceBytes = 64u << 10;

// The bytes of a text in memory, or of a file read a piece at a time.
class StreamBytes {
public:
    explicit StreamBytes(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}
    explicit StreamBytes(int descriptor)
        : descriptor_(descriptor), piece_(std::make_unique<char[]>(streamPieceBytes)) {}

    // The bytes at hand, read anew once used up; empty at the end or after a failed read.
    std::string_view window() {
        if (at_ == end_) fill();
        return {at_, static_cast<std::size_t>(end_ - at_)};
    }
    void skip(std::size_t count) { at_ += count; }
    // The next byte, or -1 at the end.
    int peek() {
        if (at_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(*at_);
    }
    int get() {
        const int byte = peek();
        if (byte >= 0) ++at_;
        return byte;
    }
    bool failed() const { return failed_; }

private:
    bool fill() {
        if (descriptor_ < 0 || failed_) return false;
        ssize_t count = 0;
        while ((count = ::read(descriptor_, piece_.get(), streamPieceBytes)) < 0 && errno == EINTR) {
        }
        failed_ = count < 0;
        if (count <= 0) return false;
        at_ = piece_.get();
        end_ = at_ + count;
        return true;
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    int descriptor_ = -1;
    std::unique_ptr<char[]> piece_;
    bool failed_ = false;
};

// Bytes that stand for themselves in a string: printable ASCII but the quotation mark and the
// reverse solidus.
constexpr std::array<bool, 256> plainStringBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

bool isDigitByte(int c) { return c >= '0' && c <= '9'; }

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number, seen digit by digit, is within a double's range: the parser takes a larger
// one for no number at all. Keeps its first significant digits, enough to settle the edge of the
// range (the largest double and half a step above it have 309), and whether any later digit is
// not zero.
class NumberRange {
public:
    void integerDigit(char digit) {
        if (digit == '0' && digits_.empty()) return;  // only "0" itself starts with one
        integerDigits_ = saturatingAdd(integerDigits_, int64_t(1));
        significant(digit);
    }
    void fractionDigit(char digit) {
        if (digit == '0' && digits_.empty()) {
            leadingZeros_ = saturatingAdd(leadingZeros_, int64_t(1));
            return;
        }
        significant(digit);
    }
    void exponentDigit(char digit) {
        // Past this any exponent decides alone; a text cannot hold as many digits.
        if (exponent_ < int64_t(1) << 50) exponent_ = exponent_ * 10 + (digit - '0');
    }
    void negativeExponent() { exponentNegative_ = true; }

    bool finite() const {
        if (digits_.empty()) return true;  // zero
        // The value is 0.<digits> times ten to this.
        const int64_t scale = saturatingAdd(integerDigits_ > 0 ? integerDigits_ : -leadingZeros_,
                                            exponentNegative_ ? -exponent_ : exponent_);
        if (scale < 300) return true;
        if (scale > 310) return false;
        std::string text = "0." + digits_ + (beyondKept_ ? "1" : "") + "e" + std::to_string(scale);
        double value = 0;
        const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
        return read.ec == std::errc();
    }

private:
    static constexpr std::size_t keptDigits = 400;

    void significant(char digit) {
        if (digits_.size() < keptDigits) digits_ += digit;
        else beyondKept_ = beyondKept_ || digit != '0';
    }

    std::string digits_;
    bool beyondKept_ = false;
    int64_t integerDigits_ = 0;
    int64_t leadingZeros_ = 0;
    int64_t exponent_ = 0;
    bool exponentNegative_ = false;
};

class StreamParser {
public:
    StreamParser(StreamBytes& bytes, JsonStreamHandler& handler, int maxDepth)
        : bytes_(bytes), handler_(handler), maxDepth_(static_cast<std::size_t>(maxDepth < 0 ? 0 : maxDepth)) {}

    bool run() {
        if (!byteOrderMark()) return false;
        // One loop over the values, with the open arrays and objects in a list of their own:
        // the depth of the text costs a byte each, never the stack.
        for (;;) {
            if (!value()) return false;
            for (;;) {
                const int next = afterSpace();
                if (open_.empty()) return next < 0 && !bytes_.failed();
                const bool object = open_.back();
                bytes_.get();
                if (next == ',') {
                    if (object && !member()) return false;
                    break;
                }
                if (next != (object ? '}' : ']')) return false;
                open_.pop_back();
                handler_.end(object, open_.size());
            }
        }
    }

private:
    // A leading UTF-8 byte order mark is passed over, as the parser does.
    bool byteOrderMark() {
        if (bytes_.peek() != 0xEF) return true;
        bytes_.get();
        return bytes_.get() == 0xBB && bytes_.get() == 0xBF;
    }

    // The next byte that is not white space, left unread; -1 at the end.
    int afterSpace() {
        for (;;) {
            const int c = bytes_.peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
            bytes_.get();
        }
    }

    // One value, or the opening of an array or object and its first entry's start.
    bool value() {
        for (;;) {
            const int c = afterSpace();
            bytes_.get();
            const std::size_t depth = open_.size();
            switch (c) {
                case '{':
                case '[': {
                    const bool object = c == '{';
                    if (depth >= maxDepth_) return false;
                    handler_.begin(object, depth);
                    open_.push_back(object);
                    if (afterSpace() == (object ? '}' : ']')) {
                        bytes_.get();
                        open_.pop_back();
                        handler_.end(object, depth);
                        return true;
                    }
                    if (object && !member()) return false;
                    continue;  // the first entry
                }
                case '"':
                    if (!string(nullptr)) return false;
                    break;
                case 't': if (!literal("rue")) return false; break;
                case 'f': if (!literal("alse")) return false; break;
                case 'n': if (!literal("ull")) return false; break;
                default:
                    if (c != '-' && !isDigitByte(c)) return false;
                    if (!number(c)) return false;
                    break;
            }
            handler_.scalar(depth);
            return true;
        }
    }

    // A member's key and its colon, in the object innermost open.
    bool member() {
        if (afterSpace() != '"') return false;
        bytes_.get();
        key_.clear();
        keyWhole_ = true;
        if (!string(&key_)) return false;
        handler_.key(key_, keyWhole_, open_.size());
        if (afterSpace() != ':') return false;
        bytes_.get();
        return true;
    }

    bool literal(std::string_view rest) {
        for (const char c : rest)
            if (bytes_.get() != static_cast<unsigned char>(c)) return false;
        return true;
    }

    void keep(std::string* key, std::string_view decoded) {
        if (!key) return;
        const std::size_t room = jsonKeyStart - key->size();
        if (decoded.size() > room) keyWhole_ = false;
        key->append(decoded.substr(0, room));
    }

    // A string after its opening quotation mark, to its closing one; with `key`, its start as
    // decoded is kept there.
    bool string(std::string* key) {
        for (;;) {
            const std::string_view window = bytes_.window();
            if (window.empty()) return false;
            std::size_t plain = 0;
            while (plain < window.size() && plainStringBytes[static_cast<unsigned char>(window[plain])]) ++plain;
            keep(key, window.substr(0, plain));
            bytes_.skip(plain);
            if (plain == window.size()) continue;
            const int c = bytes_.get();
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (!(c == '\\' ? escape(key) : multiByte(c, key))) return false;
        }
    }

    // The four hexadecimal digits after "\u".
    int codeUnit() {
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(bytes_.get());
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    bool escape(std::string* key) {
        const int c = bytes_.get();
        char plain = 0;
        switch (c) {
            case '"': case '\\': case '/': plain = static_cast<char>(c); break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                const int unit = codeUnit();
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
                char32_t code = static_cast<char32_t>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate stands only before a low one.
                    if (bytes_.get() != '\\' || bytes_.get() != 'u') return false;
                    const int low = codeUnit();
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                }
                if (key) {
                    std::string decoded;
                    appendUTF8(decoded, code);
                    keep(key, decoded);
                }
                return true;
            }
            default: return false;
        }
        keep(key, std::string_view(&plain, 1));
        return true;
    }

    // A character of two to four bytes, its first being `lead`: UTF-8 as it may be written, with
    // no overlong form, surrogate or code point past U+10FFFF.
    bool multiByte(int lead, std::string* key) {
        int following = 0;
        int low = 0x80, high = 0xBF;  // the range of the byte after the lead
        if (lead >= 0xC2 && lead <= 0xDF) following = 1;
        else if (lead == 0xE0) following = 2, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC) following = 2;
        else if (lead == 0xED) following = 2, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF) following = 2;
        else if (lead == 0xF0) following = 3, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) following = 3;
        else if (lead == 0xF4) following = 3, high = 0x8F;
        else return false;
        char sequence[4] = {static_cast<char>(lead)};
        for (int i = 1; i <= following; ++i) {
            const int c = bytes_.get();
            if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
            sequence[i] = static_cast<char>(c);
        }
        keep(key, std::string_view(sequence, static_cast<std::size_t>(following) + 1));
        return true;
    }

    // A number from its first byte: "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool number(int first) {
        NumberRange range;
        int c = first;
        if (c == '-') c = bytes_.get();
        if (!isDigitByte(c)) return false;
        range.integerDigit(static_cast<char>(c));
        if (c != '0')
            while (isDigitByte(bytes_.peek())) range.integerDigit(static_cast<char>(bytes_.get()));
        if (bytes_.peek() == '.') {
            bytes_.get();
            if (!isDigitByte(bytes_.peek())) return false;
            while (isDigitByte(bytes_.peek())) range.fractionDigit(static_cast<char>(bytes_.get()));
        }
        if (bytes_.peek() == 'e' || bytes_.peek() == 'E') {
            bytes_.get();
            if (bytes_.peek() == '+' || bytes_.peek() == '-') {
                if (bytes_.get() == '-') range.negativeExponent();
            }
            if (!isDigitByte(bytes_.peek())) return false;
            while (isDigitByte(bytes_.peek())) range.exponentDigit(static_cast<char>(bytes_.get()));
        }
        return range.finite();
    }

    StreamBytes& bytes_;
    JsonStreamHandler& handler_;
    std::size_t maxDepth_;
    std::vector<bool> open_;  // for each open array or object: whether it is an object
    std::string key_;
    bool keyWhole_ = true;
};

}  // namespace

bool readJsonStream(int descriptor, JsonStreamHandler& handler, int maxDepth) {
    StreamBytes bytes(descriptor);
    return StreamParser(bytes, handler, maxDepth).run();
}

bool readJsonStream(std::string_view text, JsonStreamHandler& handler, int maxDepth) {
    StreamBytes bytes(text);
    return StreamParser(bytes, handler, maxDepth).run();
}

}  // namespace norvo
