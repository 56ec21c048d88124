/*
 * Compiles a regular expression once and runs it over texts. The object owns the compiled code
 * from constructor to destructor, and forEachMatch holds the only matching loop; found and
 * firstMatch stop it by returning false from their callback. Matches are views into the subject,
 * so the subject's text must outlive them.
 */
#include "NorvoCore/Foundation/Pattern.hpp"

// Must come before the include: it makes the generic pcre2 names stand for the 8-bit library,
// which the header's pcre2_real_code_8 belongs to.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace norvo {

Pattern::Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                          nullptr);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

void Pattern::forEachMatch(std::string_view subject, const std::function<bool(const Groups&)>& visit) const {
    if (!code_) return;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) return;
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    PCRE2_SIZE start = 0;
    Groups groups;
    while (start <= subject.size()) {
        const int count = pcre2_match(code_, text, subject.size(), start, 0, data.get(), nullptr);
        // No match and a matching error both end the search here.
        if (count <= 0) return;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        groups.clear();
        // The count runs to the highest group that took part, so groups can be shorter than the
        // pattern's group list: "(a)|(b)" on "a" gives two entries, not three.
        for (int i = 0; i < count; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) groups.emplace_back();
            else groups.emplace_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        }
        if (!visit(groups)) return;
        // An empty match moves on by one byte, or the loop would find it forever. "a*" on "baa"
        // matches empty at 0, then 1 to 3, then empty at 3, which is why the loop also runs at
        // start == size.
        start = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
    }
}

bool Pattern::found(std::string_view subject) const {
    bool any = false;
    forEachMatch(subject, [&](const Groups&) {
        any = true;
        return false;  // the first match answers
    });
    return any;
}

std::optional<std::string_view> Pattern::firstMatch(std::string_view subject) const {
    std::optional<std::string_view> match;
    forEachMatch(subject, [&](const Groups& groups) {
        if (!groups.empty()) match = groups[0];
        return false;
    });
    return match;
}

std::string Pattern::escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters and digits stay bare because a backslash could give them a meaning, as in "\d".
        // Bytes from 0x80 up are parts of UTF-8 characters and must stay together.
        const bool plain = byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (byte == 0) {
            out += "\\x{0}";
            continue;
        }
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace norvo
