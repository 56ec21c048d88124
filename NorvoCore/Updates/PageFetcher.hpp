// The page fetcher: the one way the update checks read the web, passed in by the caller
// so that tests serve canned pages.
#pragma once
#include "NorvoCore/Updates/URLError.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace norvo {

using PageBytes = std::vector<uint8_t>;
using PageResult = std::expected<PageBytes, URLError>;
// Reads the body at a URL; a stop request ends it with `cancelled`.
using PageFetcher = std::function<PageResult(const std::string& url, std::stop_token stop)>;

}  // namespace norvo
