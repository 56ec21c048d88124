/*
 * Fetches HTTP and HTTPS resources with libcurl. Both kinds of request run through one blocking
 * transfer routine; they differ in where the body goes, a vector in memory or an open descriptor,
 * and in how the time-out is applied. Each transfer has a handle of its own, so concurrent calls
 * share only curl's global set-up. Any HTTP status, 404 included, counts as success here, so
 * callers must look at it; a failure means that the transfer did not run to its end.
 */
#include "NorvoCore/Platform/Fetcher.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <cerrno>
#include <cmath>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace norvo {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<std::vector<uint8_t>*>(target);
    body.insert(body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size * count);
    return size * count;
}

// A short count makes curl end the transfer with a write error.
std::size_t store(char* data, std::size_t size, std::size_t count, void* descriptor) {
    return writeAll(*static_cast<const int*>(descriptor), std::string_view(data, size * count))
               ? size * count
               : 0;
}

// Sockets that a child process must not inherit.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Ends a transfer whose stop token was triggered; curl asks about once a second and
// whenever data moves.
int progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any value but 0 aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which perform() reports
    // as cancelled.
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

std::unexpected<FetchFailure> fetchFailure(std::string text, bool cancelled = false) {
    return std::unexpected(FetchFailure{std::move(text), cancelled});
}

class CurlFetcher final : public Fetcher {
public:
    std::expected<FetchResponse, FetchFailure> get(const FetchRequest& request) override {
        FetchResponse response;
        auto status = perform(request, collect, &response.body, false);
        if (!status) return std::unexpected(std::move(status.error()));
        response.status = *status;
        return response;
    }

    std::expected<FetchResponse, FetchFailure> download(const FetchRequest& request, int descriptor) override {
        // The body goes out piece by piece, so after a failure the descriptor may already hold
        // part of it.
        auto status = perform(request, store, &descriptor, true);
        if (!status) return std::unexpected(std::move(status.error()));
        return FetchResponse{*status, {}};
    }

private:
    using Sink = std::size_t (*)(char*, std::size_t, std::size_t, void*);

    // The response's status; the body goes to `sink`. A download's time-out bounds the
    // connection and each stall rather than the whole transfer.
    static std::expected<int64_t, FetchFailure> perform(const FetchRequest& request, Sink sink, void* target,
                                                       bool download) {
        static std::once_flag once;
        // The global set-up has to come before the first handle, and just once even when several
        // threads start fetching together.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

        if (request.stop.stop_requested()) return fetchFailure("cancelled", true);
        std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
        if (!handle) return fetchFailure("cannot start an HTTP transfer");
        CURL* easy = handle.get();
        std::unique_ptr<curl_slist, ListFree> headers;
        for (const auto& [name, value] : request.headers) {
            curl_slist* longer = curl_slist_append(headers.get(), (name + ": " + value).c_str());
            if (!longer) return fetchFailure("out of memory");
            // Appending to a list that is not empty returns the same head. Without the release,
            // reset() would free the very list it has just taken over. A failed append leaves the
            // old list owned here, so it is still freed.
            headers.release();
            headers.reset(longer);
        }
        // A time-out that is 0, negative, infinite or NaN becomes 60 seconds. The cap of 86400
        // seconds, one day, gives 86400000 ms, which fits even a 32-bit long; 2.5 seconds give
        // 2500.
        const double limit = std::isfinite(request.timeout) && request.timeout > 0 ? request.timeout : 60;
        const long milliseconds = static_cast<long>(std::min(limit, 86400.0) * 1000);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // The limit covers redirects as well, so a server cannot send the transfer on to a file:
        // or ftp: address.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // Keeps curl from using signals for its time-outs, which would affect the whole process
        // and its other threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        if (download) {
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // A stall is less than 1 byte per second for this many whole seconds. 500 ms would
            // divide to 0, which switches the check off, hence at least 1.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, milliseconds / 1000));
        } else {
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds);
        }
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, target);
        // curl keeps the pointer and not a copy, so the list has to live until the transfer is
        // over.
        if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        char explanation[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, explanation);
        if (request.stop.stop_possible()) {
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &request.stop);
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        }
        if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) {
            if (code == CURLE_ABORTED_BY_CALLBACK) return fetchFailure("cancelled", true);
            // curl may leave the buffer empty; its general text for the code is used then.
            return fetchFailure(explanation[0] ? explanation : curl_easy_strerror(code));
        }
        long status = 0;
        if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0)
            return fetchFailure("no HTTP response");
        return static_cast<int64_t>(status);
    }
};

}  // namespace

// The fallback for a fetcher that does not stream: the whole body is held in memory and written
// only after the fetch has succeeded. It is then cleared, so that the caller gets an empty body,
// as from CurlFetcher.
std::expected<FetchResponse, FetchFailure> Fetcher::download(const FetchRequest& request, int descriptor) {
    auto response = get(request);
    if (!response) return response;
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    if (!writeAll(descriptor, body))
        return std::unexpected(FetchFailure{"cannot write the downloaded body"});
    response->body.clear();
    return response;
}

Fetcher& Fetcher::shared() {
    static CurlFetcher fetcher;
    return fetcher;
}

}  // namespace norvo
