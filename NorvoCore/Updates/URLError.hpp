// Why a web request of the update checks gave no usable answer.
#pragma once
#include "NorvoCore/Platform/Fetcher.hpp"

#include <string>

namespace norvo {

struct URLError {
    enum class Code {
        badServerResponse,           // a status the caller does not take
        cannotParseResponse,         // an answer that does not have the expected form
        userAuthenticationRequired,  // the App Store Connect API refused the request
        cancelled,                   // the caller's stop token ended the request or a wait
        badURL,                      // an address that is no valid URL: nothing was sent
        transport,                   // no HTTP answer came; `detail` tells why
    };

    Code code = Code::transport;
    std::string detail;  // the HTTP client's explanation of a transport failure

    // A fetch that got no HTTP answer: cancelled, or a transport failure with its reason.
    static URLError from(const FetchFailure& failure) {
        return failure.cancelled ? URLError{Code::cancelled, {}} : URLError{Code::transport, failure.text};
    }

    // A short English text for people.
    std::string text() const {
        switch (code) {
            case Code::badServerResponse: return "bad server response";
            case Code::cannotParseResponse: return "cannot parse response";
            case Code::userAuthenticationRequired: return "user authentication required";
            case Code::cancelled: return "cancelled";
            case Code::badURL: return "bad URL";
            case Code::transport: return detail.empty() ? "no answer" : detail;
        }
        return detail;
    }

    friend bool operator==(const URLError&, const URLError&) = default;
};

}  // namespace norvo
