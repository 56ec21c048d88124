// The scheme and host of a URL exactly as written, for rules that compare them
// case-sensitively: a parser that lower-cases them must not decide.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

struct URLParts {
    std::string scheme;  // as written, without ":"
    std::string host;    // as written, without user information or port; empty when none

    // Nothing when the text is no valid absolute URL (characters a URL cannot hold
    // included), or when the HTTP client would read its host differently.
    static std::optional<URLParts> of(std::string_view url);
};

}  // namespace norvo
