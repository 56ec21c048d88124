// One compiled regular expression (PCRE2), searched anywhere in a text: "$" matches only
// at the very end, "\b" and "\s" in their Unicode sense, and texts that are not valid
// UTF-8 are still searched. A pattern that does not compile matches nothing.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace norvo {

class Pattern final {
public:
    explicit Pattern(std::string_view pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool valid() const { return code_ != nullptr; }

    // The text of each group of one match; nothing for a group that took no part.
    using Groups = std::vector<std::optional<std::string_view>>;

    // Calls `visit` for every match from left to right until it returns false.
    void forEachMatch(std::string_view subject, const std::function<bool(const Groups&)>& visit) const;

    // Whether the pattern matches anywhere in the text.
    bool found(std::string_view subject) const;

    // The text of the first match; none when nothing matches.
    std::optional<std::string_view> firstMatch(std::string_view subject) const;

    // The text as a pattern that matches exactly that text: every ASCII character other
    // than a letter or digit is escaped.
    static std::string escaped(std::string_view text);

private:
    pcre2_real_code_8* code_ = nullptr;
};

}  // namespace norvo
