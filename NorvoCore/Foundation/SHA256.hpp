// SHA-256 over bytes fed in pieces, or over one buffer at once (OpenSSL underneath).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context, kept out of this header

namespace norvo {

class SHA256 final {
public:
    using Digest = std::array<uint8_t, 32>;

    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    void update(std::span<const uint8_t> bytes);
    // The digest of everything fed so far; the hasher starts over afterwards.
    Digest finish();

    static Digest hash(std::span<const uint8_t> bytes);
    static Digest hash(std::string_view bytes);

private:
    evp_md_ctx_st* context_;
};

}  // namespace norvo
