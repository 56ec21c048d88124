/*
 * Computes SHA-256 digests through OpenSSL, for data in memory or read from a descriptor. An
 * object owns one context: update may be called any number of times, then finish gives the digest
 * and starts afresh. ofFile feeds such an object chunk by chunk and reports read errors as errno
 * values, while a failing OpenSSL call ends the process.
 */
#include "NorvoCore/Foundation/SHA256.hpp"

#include <cerrno>
#include <cstdlib>
#include <openssl/evp.h>
#include <unistd.h>

namespace norvo {

// OpenSSL fails these calls only when it cannot allocate; a wrong digest would be
// worse than stopping, as with any other allocation failure.
SHA256::SHA256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

SHA256::~SHA256() { EVP_MD_CTX_free(context_); }

void SHA256::update(std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer and adds nothing to the digest.
    if (!bytes.empty() && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

SHA256::Digest SHA256::finish() {
    Digest digest{};
    unsigned int length = 0;
    // A finished context takes no more data until it is set up again, so this second call makes
    // the object ready for another message.
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 ||
        EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
        std::abort();
    return digest;
}

SHA256::Digest SHA256::hash(std::span<const uint8_t> bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) std::abort();
    return digest;
}

SHA256::Digest SHA256::hash(std::string_view bytes) {
    return hash(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<SHA256::Digest, int> SHA256::ofFile(int descriptor, std::vector<uint8_t>& buffer) {
    // The caller's buffer keeps its size, so hashing many files with it allocates once.
    if (buffer.size() != fileChunk) buffer.resize(fileChunk);
    SHA256 hasher;
    for (;;) {
        // Reading starts at the descriptor's current position, and the descriptor stays open
        // afterwards.
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        // A signal can interrupt the read before any data arrives; trying again loses nothing.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(errno);
        if (count == 0) return hasher.finish();
        // A read may return less than a full buffer, so only the bytes just read are hashed.
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
    }
}

}  // namespace norvo
