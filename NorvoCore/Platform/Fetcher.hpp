// Fetches a URL over HTTP(S). The library's web requests go through this seam, so that
// tests serve them from a loopback server.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

struct FetchRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout = 60;  // seconds for the whole exchange
};

struct FetchResponse {
    int64_t status = 0;  // the HTTP status code
    std::vector<uint8_t> body;
};

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // A GET request; nothing when no HTTP response came (no connection, time-out, a
    // scheme other than http or https).
    virtual std::optional<FetchResponse> get(const FetchRequest& request) = 0;

    // The machine's own HTTP client.
    static Fetcher& shared();
};

}  // namespace norvo
