// The helpers of Text.hpp and Paths.hpp that call ICU, apart from the others so that a
// program that uses none of them (the fan helper) links no ICU.
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace norvo {
namespace {

// Calls `visit(offset)` for each character boundary after the start; stops when it returns false.
template <class Visit>
void forEachBoundary(std::string_view text, Visit visit) {
    // Both ICU calls below share this status. An ICU call that is given a failed status does
    // nothing, so one check after the pair covers either failure.
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        utext_close(utext);
        // The fallback reports each offset from 1 to the size, so a two-byte letter such as "é"
        // then counts as two characters and may be cut in half.
        for (std::size_t i = 1; i <= text.size(); ++i)  // no ICU data: bytes are the best we can do
            if (!visit(i)) return;
        return;
    }
    // Over a UTF-8 UText the iterator reports native indexes, which are byte offsets. Callers can
    // therefore cut their string_view with them directly.
    breaks->setText(utext, status);
    // The last boundary is the end of the text, and an empty text has none, so `visit` is not
    // called for it. A visitor that stops leaves by `break`, not `return`, so that the UText is
    // still closed.
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next())
        if (!visit(static_cast<std::size_t>(at))) break;
    utext_close(utext);
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) { ++count; return true; });
    return count;
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // A boundary ends the character that began at the previous one. For "ab" the offsets 1 and 2
    // give the pieces [0, 1) and [1, 2), so the views cover the text without gaps.
    forEachBoundary(text, [&](std::size_t at) {
        out.push_back(text.substr(start, at - start));
        start = at;
        return true;
    });
    return out;
}

std::string characterPrefix(std::string_view text, std::size_t count) {
    // The visitor below counts only after taking a boundary, so without this return a count of 0
    // would yield one character.
    if (count == 0) return {};
    std::size_t end = 0;
    std::size_t seen = 0;
    forEachBoundary(text, [&](std::size_t at) {
        end = at;
        // Stops at the boundary that completes character number `count`. A shorter text runs out
        // of boundaries first, which leaves `end` at the end of the text.
        return ++seen < count;
    });
    return std::string(text.substr(0, end));
}

std::string truncatedCharacters(std::string_view text, std::size_t count, std::string_view ellipsis) {
    std::string prefix = characterPrefix(text, count);
    // Comparing bytes is enough, because the prefix is shorter only when something was cut: "abc"
    // with a count of 2 gives "ab…", with 3 it stays "abc".
    if (prefix.size() < text.size()) prefix += ellipsis;
    return prefix;
}

std::string lowercased(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // For pure ASCII the root locale changes just A to Z, so the shortcut gives the same result
    // without a trip through UTF-16.
    if (ascii) return asciiLower(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// On any ICU failure the text comes back unchanged, so a comparison falls back to the bytes as
// given. The normalizer is a shared instance owned by ICU and must not be deleted.
std::string canonicalForm(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return std::string(text);
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString normal = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

}  // namespace

int compareCanonically(std::string_view a, std::string_view b) {
    // UTF-8 bytes sort like their code points; ASCII is already canonical.
    if (isASCII(a) && isASCII(b)) return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    // "é" as one code point and as "e" plus U+0301 both become the bytes C3 A9 here and compare
    // equal. std::string compares its bytes as unsigned, which keeps non-ASCII text after ASCII.
    const std::string left = canonicalForm(a);
    const std::string right = canonicalForm(b);
    return left < right ? -1 : left > right ? 1 : 0;
}

void appendUTF8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // U+20AC, for example, gives E2 from its top four bits, then 82 and AC from the two groups
        // of six below.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string decodingUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int64_t>(bytes.size());
    for (int64_t i = 0; i < length;) {
        const int64_t start = i;
        UChar32 code = 0;
        // U8_NEXT moves `i` past one sequence and never beyond `length`. It sets `code` negative
        // when the sequence is ill-formed, while well-formed bytes are copied as they stand.
        U8_NEXT(data, i, length, code);
        if (code < 0) out += "\xEF\xBF\xBD";
        else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string extensionLowercased(std::string_view path) {
    const std::string name = lastComponent(path);
    const auto dot = name.rfind('.');
    // A dot at the start marks a hidden name, not an extension: ".profile" gives nothing,
    // "a.tar.GZ" gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return lowercased(std::string_view(name).substr(dot + 1));
}

}  // namespace norvo
