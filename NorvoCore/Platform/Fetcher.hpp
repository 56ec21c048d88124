// Fetches a URL over HTTP(S). The library's web requests go through this seam, so that
// tests serve them from a loopback server.
#pragma once
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

struct FetchRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout = 60;      // seconds for the whole exchange (a download: for each stall)
    std::stop_token stop{};   // a stop request abandons the exchange
};

struct FetchResponse {
    int64_t status = 0;  // the HTTP status code
    std::vector<uint8_t> body;
};

// No HTTP response came: no connection, time-out, a scheme other than http or https, or
// the exchange was stopped.
struct FetchFailure {
    std::string text;        // the HTTP client's own explanation
    bool cancelled = false;  // the request's stop token ended it
};

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // A GET request, following redirects within http and https.
    virtual std::expected<FetchResponse, FetchFailure> get(const FetchRequest& request) = 0;

    // A GET request like `get`, whose body is written to the open file `descriptor` as it
    // arrives instead of into `body` (left empty), whatever the status. For a download,
    // `timeout` bounds the connection and every stall with no byte moving, not the whole
    // exchange: a large file may take longer than that in all. A body that cannot be written
    // fails the exchange. The default fetches whole with `get`, then writes.
    virtual std::expected<FetchResponse, FetchFailure> download(const FetchRequest& request, int descriptor);

    // The machine's own HTTP client.
    static Fetcher& shared();
};

}  // namespace norvo
