// SHA-256 over bytes fed in pieces, over one buffer at once, or over an open file (OpenSSL
// underneath).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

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

    // Reads of a file go in pieces of this size.
    static constexpr std::size_t fileChunk = 1048576;
    // The digest of what the open file holds from its current offset to its end, read in
    // pieces of `fileChunk` bytes through `buffer` (resized as needed, so that callers hashing
    // many files reuse one); the read's errno when one fails. The descriptor stays open.
    static std::expected<Digest, int> ofFile(int descriptor, std::vector<uint8_t>& buffer);

private:
    evp_md_ctx_st* context_;
};

}  // namespace norvo
