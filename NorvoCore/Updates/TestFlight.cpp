/*
 * Finds the newest usable test build of an app by asking the App Store Connect API with a signed
 * token. `configured` loads the stored key reference, reads the private key file it points to and
 * has `makeToken` turn both into the token that the `Client` keeps. `latest` first turns the
 * bundle id into an app id through `appID`, then lists that app's builds; both go through `get`,
 * which adds the token and hands the request to the function the client was given. A failure
 * travels as an unexpected value, while an unknown app or no usable build is an empty optional.
 * The token is not renewed, so a client is good for ten minutes and a new one must be configured
 * after that.
 */
#include "NorvoCore/Updates/TestFlight.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Updates/URLParts.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

namespace norvo {
namespace {

constexpr std::string_view keyFileName = "testflight.json";
constexpr std::size_t keyFileLimit = 64 * 1024;  // a PEM key is well under 1 KiB

// Text that held a secret is wiped before its memory is given back.
struct Secret {
    // The destructor wipes the bytes the string holds at that moment, so fill it in place: a
    // reallocation while it holds a key would leave the old buffer unwiped.
    std::string text;
    Secret() = default;
    // Deleting the copies also suppresses the implicit moves, so a secret stays in the one object
    // that wipes it and is passed by reference.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // Unlike a plain memset before destruction, this call is not dropped by the optimiser.
    ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// ASCII letters and digits only, whatever the locale, and at least one. With no "/" or "."
// possible, an id that passes cannot lead `Key::path` out of the private_keys folder.
bool isKeyID(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Reads the private key file only when it is the owner's own regular file that nobody
// else may read or change, as ssh insists for private keys.
std::expected<void, std::string> readPrivateKey(const std::string& path, Secret& into) {
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP, which gets its own
    // message below. O_NONBLOCK keeps the open from hanging on a FIFO, which could only be
    // rejected as not regular after the open. O_CLOEXEC keeps the descriptor from programs this
    // process starts.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        // Saved first, because building the message strings may change errno.
        const int error = errno;
        if (error == ELOOP) return std::unexpected(path + " is a symbolic link; the private key must be a regular file.");
        return std::unexpected("Cannot open the private key file " + path + ": " +
                               std::system_category().message(error) + ".");
    }
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    // The checks ask the open descriptor and not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(path + " is not a regular file; the private key must be one.");
    if (status.st_uid != ::geteuid())
        return std::unexpected(path + " belongs to another user; the private key file must be your own.");
    // Octal 077 covers all group and other bits: modes 0600 and 0400 pass, while 0640 leaves 040
    // and is refused.
    if ((status.st_mode & 077) != 0)
        return std::unexpected(path + " can be read or changed by other users; make it readable by its owner alone "
                                      "(chmod 600).");
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > keyFileLimit)
        return std::unexpected(path + " is too large to be a private key.");
    // The whole buffer is allocated before the first read, so the text never grows while it holds
    // key bytes; the shrink at the end reuses the same memory.
    into.text.resize(keyFileLimit);
    std::size_t size = 0;
    for (;;) {
        // A read may return less than asked, so each one continues at `size` until a count of 0
        // marks the end of the file.
        const ssize_t count = ::read(descriptor, into.text.data() + size, into.text.size() - size);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected("Cannot read the private key file " + path + ".");
        if (count == 0) break;
        size += static_cast<std::size_t>(count);
        // A full buffer must stop here: the next read would ask for 0 bytes, get 0 and look like
        // the end of the file. The largest file accepted is therefore 65535 bytes, though the size
        // check above lets 65536 through.
        if (size == into.text.size()) return std::unexpected(path + " is too large to be a private key.");
    }
    into.text.resize(size);
    return {};
}

// This and the next three types are deleters for `unique_ptr`, so that OpenSSL objects are
// released on every early return in `readP256` and `sign`.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// An encrypted key has no password here; OpenSSL must not ask on the terminal.
int noPassword(char*, int, int, void*) { return -1; }

std::unique_ptr<EVP_PKEY, KeyFree> readP256(std::string_view pem) {
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so
    // the size must fit before the cast.
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    // The BIO reads straight from `pem` without copying it, so the text must outlive it.
    std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    // PEM can hold other key types, such as RSA, which parse well but cannot sign ES256.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1) return nullptr;
    // Other curves are refused here because `sign` lays out r and s in 32 bytes each, which a
    // P-384 value would not fit.
    if (std::string_view(group, length) != SN_X9_62_prime256v1) return nullptr;
    return key;
}

std::string base64(const uint8_t* bytes, std::size_t size) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes. The 2 bytes of "{}" need 4 * ((2 + 2) / 3) + 1 = 5: "e30=" and the NUL. The returned
    // count leaves out the NUL, so the resize drops it.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

// Turns base64 into base64url: "+" becomes "-", "/" becomes "_" and the padding goes, so "e30="
// becomes "e30".
std::string urlSafe(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '=') continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

// ECDSA over P-256 with SHA-256, as r followed by s, 32 bytes each.
std::optional<std::array<uint8_t, 64>> sign(EVP_PKEY* key, std::string_view input) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t length = 0;
    // The first call signs nothing and only gives the largest size the signature may take.
    if (EVP_DigestSign(context.get(), nullptr, &length, data, input.size()) != 1) return std::nullopt;
    std::vector<unsigned char> der(length);
    // The second call sets `length` to the bytes really written. A DER signature varies in size,
    // so the parse below uses `length` and not the size of `der`.
    if (EVP_DigestSign(context.get(), der.data(), &length, data, input.size()) != 1) return std::nullopt;
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, SignatureFree> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!signature) return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to `signature` and must not be freed here.
    ECDSA_SIG_get0(signature.get(), &r, &s);
    std::array<uint8_t, 64> raw{};
    // DER drops leading zeros but a JWT signature has fixed halves, so each number is padded on
    // the left: a 31-byte r gets one zero byte in front.
    if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) return std::nullopt;
    return raw;
}

// The characters of a URL query that need no escape (Foundation's URL-query set).
std::string queryEncoded(std::string_view text) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would shift to a negative index into `hex`. As
        // unsigned, 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            allowed.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
    return out;
}

// Null when the member is missing or not a string. The pointer refers to the string inside the
// JSON value, so that value must outlive it.
const std::string* textMember(const Json& object, std::string_view key) {
    const Json* value = findMember(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const Json* objectMember(const Json& object, std::string_view key) {
    const Json* value = findMember(object, key);
    return value && value->is_object() ? value : nullptr;
}

// relationships.<name>.data.id
const std::string* relatedID(const Json& entry, std::string_view name) {
    const Json* relationships = objectMember(entry, "relationships");
    const Json* relation = relationships ? objectMember(*relationships, name) : nullptr;
    const Json* data = relation ? objectMember(*relation, "data") : nullptr;
    return data ? textMember(*data, "id") : nullptr;
}

bool isUsable(const std::string& state) {
    static const std::set<std::string, std::less<>> usable{"IN_BETA_TESTING", "READY_FOR_BETA_TESTING",
                                                            "BETA_APPROVED"};
    return usable.contains(state);
}

}  // namespace

std::string TestFlight::Key::path(std::string_view home) const {
    return std::string(home) + "/.appstoreconnect/private_keys/AuthKey_" + keyID + ".p8";
}

std::string TestFlight::Key::path() const { return path(home()); }

std::optional<TestFlight::Key> TestFlight::loadKey(const std::filesystem::path& store) {
    return NorvoStore::readJSON<Key>(store / keyFileName);
}

std::optional<TestFlight::Key> TestFlight::loadKey() { return loadKey(NorvoStore::root()); }

void TestFlight::saveKey(const std::optional<Key>& key, const std::filesystem::path& store) {
    // Passing no key is how the stored reference is deleted; the private key file itself is left
    // alone.
    if (key) {
        NorvoStore::writeJSON(*key, store / keyFileName);
        return;
    }
    // The error_code overload keeps `remove` from throwing on a file system error.
    std::error_code ignored;
    std::filesystem::remove(store / keyFileName, ignored);
}

void TestFlight::saveKey(const std::optional<Key>& key) { saveKey(key, NorvoStore::root()); }

std::expected<TestFlight::Bytes, URLError> TestFlight::Client::live(const FetchRequest& request) {
    auto response = Fetcher::shared().get(request);
    // Turns the fetcher's error into a URLError, the one error type that `get` and its callers
    // pass on.
    if (!response) return std::unexpected(URLError::from(response.error()));
    if (response->status != 200) return std::unexpected(URLError{URLError::Code::userAuthenticationRequired, {}});
    return std::move(response->body);
}

std::expected<TestFlight::Client, std::string> TestFlight::Client::configured(const Request& request,
                                                                              const std::filesystem::path& store,
                                                                              std::string_view home, Date now) {
    const auto key = loadKey(store);
    if (!key) return std::unexpected("No App Store Connect key is saved.");
    // The key id becomes part of the key file's path.
    if (!isKeyID(key->keyID)) return std::unexpected("The App Store Connect key id must be letters and digits only.");
    const std::string path = key->path(home);
    // Lives until this function returns, so the key text is wiped on success and on each failure
    // after this line.
    Secret pem;
    if (auto read = readPrivateKey(path, pem); !read) return std::unexpected(read.error());
    if (decodingUTF8(pem.text) != pem.text) return std::unexpected(path + " is not a text file.");
    auto token = makeToken(key->keyID, key->issuerID, pem.text, now);
    if (!token) return std::unexpected(path + ": " + token.error());
    return Client{std::move(*token), request};
}

std::expected<TestFlight::Client, std::string> TestFlight::Client::configured(const Request& request) {
    return configured(request, NorvoStore::root(), home(), Date::now());
}

std::expected<std::string, std::string> TestFlight::makeToken(std::string_view keyID, std::string_view issuerID,
                                                              std::string_view pem, Date now) {
    const auto key = readP256(pem);
    if (!key) return std::unexpected("the text is not a P-256 private key.");
    // The API counts time in whole seconds: 1700000000.9 gives "iat" 1700000000 and "exp"
    // 1700000600.
    const int64_t issued = truncateToInt64(now.secondsSince1970);
    const Json header{{"alg", "ES256"}, {"kid", std::string(keyID)}, {"typ", "JWT"}};
    const Json claims{{"iss", std::string(issuerID)}, {"iat", issued}, {"exp", issued + 600},
                      {"aud", "appstoreconnect-v1"}};
    const auto headerText = base64URL(header);
    const auto claimsText = base64URL(claims);
    if (!headerText || !claimsText) return std::unexpected("the token's header or claims cannot be written.");
    // The signature covers exactly these bytes, so the same string is signed and then sent;
    // writing the JSON again could break the match.
    const std::string input = *headerText + "." + *claimsText;
    const auto signature = sign(key.get(), input);
    if (!signature) return std::unexpected("the token cannot be signed.");
    // The 64 signature bytes become 88 base64 characters, of which 86 remain once "==" is dropped.
    return input + "." + urlSafe(base64(signature->data(), signature->size()));
}

std::optional<std::string> TestFlight::base64URL(const Object& object) {
    const auto text = writeJson(object, JsonWriteOptions{.escapeSlash = true, .pretty = false});
    if (!text) return std::nullopt;
    return urlSafe(base64(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

std::expected<TestFlight::Object, URLError> TestFlight::Client::get(std::string_view path,
                                                                    const UpdateSettings& settings,
                                                                    std::stop_token stop) const {
    std::string escaped;
    // Only the brackets are replaced. A "%" stays as it is, so values already escaped by
    // `queryEncoded` are not escaped twice.
    for (const char c : path) {
        if (c == '[') escaped += "%5B";
        else if (c == ']') escaped += "%5D";
        else escaped.push_back(c);
    }
    FetchRequest fetch;
    fetch.url = settings.appStoreConnectAPI + escaped;
    // Checked before the request is made, so a bad API address in the settings is reported as
    // `badURL` and sends nothing.
    if (!URLParts::of(fetch.url)) return std::unexpected(URLError{URLError::Code::badURL, {}});
    fetch.headers = {{"Authorization", "Bearer " + token}};
    fetch.timeout = 20;
    fetch.stop = std::move(stop);
    const auto body = request(fetch);
    if (!body) return std::unexpected(body.error());
    auto json = parseJson(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!json || !json->is_object()) return std::unexpected(URLError{URLError::Code::cannotParseResponse, {}});
    return std::move(*json);
}

std::expected<std::optional<std::string>, URLError> TestFlight::Client::appID(std::string_view bundleID,
                                                                                const UpdateSettings& settings,
                                                                                std::stop_token stop) const {
    const auto answer =
        get("/v1/apps?filter[bundleId]=" + queryEncoded(bundleID) + "&fields[apps]=bundleId", settings, std::move(stop));
    if (!answer) return std::unexpected(answer.error());
    for (const Json& entry : objectList(findMember(*answer, "data"))) {
        const Json* attributes = objectMember(entry, "attributes");
        const std::string* found = attributes ? textMember(*attributes, "bundleId") : nullptr;
        // The filter's answer is compared again for an exact match: asked for "com.example.app",
        // an entry for "com.example.app.beta" is passed over.
        if (!found || *found != bundleID) continue;
        const std::string* id = textMember(entry, "id");
        // The first exact match settles the answer, even when it has no id.
        return id ? std::optional<std::string>(*id) : std::nullopt;
    }
    return std::optional<std::string>();
}

std::expected<std::optional<TestFlight::Build>, URLError> TestFlight::Client::latest(std::string_view bundleID,
                                                                                     const UpdateSettings& settings,
                                                                                     std::stop_token stop) const {
    // `stop` is copied here because the second request below still needs it.
    const auto app = appID(bundleID, settings, stop);
    if (!app) return std::unexpected(app.error());
    // An unknown app is a successful answer without a build, and the build list is not requested.
    if (!*app) return std::optional<Build>();
    const std::string& id = **app;
    const auto answer = get("/v1/builds?filter[app]=" + id + "&filter[processingState]=VALID&filter[expired]=false" +
                                "&filter[preReleaseVersion.platform]=MAC_OS&sort=-uploadedDate&limit=10" +
                                "&include=preReleaseVersion,buildBetaDetail" +
                                "&fields[builds]=version,preReleaseVersion,buildBetaDetail" +
                                "&fields[preReleaseVersions]=version" +
                                "&fields[buildBetaDetails]=internalBuildState,externalBuildState",
                            settings, std::move(stop));
    if (!answer) return std::unexpected(answer.error());

    // Indexes the side-loaded records by "type/id", since builds refer to them only by id. The
    // values point into `answer`, which must stay alive and unchanged while the map is used.
    std::map<std::string, const Json*> included;
    for (const Json& entry : objectList(findMember(*answer, "included"))) {
        const std::string* type = textMember(entry, "type");
        const std::string* entryID = textMember(entry, "id");
        if (!type || !entryID) continue;
        const std::string key = *type + "/" + *entryID;
        if (const Json* attributes = objectMember(entry, "attributes")) included[key] = attributes;
        else included.erase(key);
    }
    // Follows a build's relationship to the attributes of its included record; null when the link
    // or the record is absent.
    const auto lookUp = [&](const Json& entry, std::string_view relation, std::string_view type) -> const Json* {
        const std::string* related = relatedID(entry, relation);
        if (!related) return nullptr;
        const auto found = included.find(std::string(type) + "/" + *related);
        return found == included.end() ? nullptr : found->second;
    };

    // The query sorts by upload date, newest first, so the first entry that passes every test is
    // the newest usable build. Entries without a build number or marketing version are skipped and
    // do not end the search.
    for (const Json& entry : objectList(findMember(*answer, "data"))) {
        const Json* attributes = objectMember(entry, "attributes");
        const std::string* number = attributes ? textMember(*attributes, "version") : nullptr;
        if (!number) continue;
        const Json* preRelease = lookUp(entry, "preReleaseVersion", "preReleaseVersions");
        const std::string* version = preRelease ? textMember(*preRelease, "version") : nullptr;
        if (!version) continue;
        bool usable = false;
        if (const Json* detail = lookUp(entry, "buildBetaDetail", "buildBetaDetails")) {
            // One usable state is enough, whether for internal or external testing.
            for (const std::string_view state : {"internalBuildState", "externalBuildState"})
                if (const std::string* text = textMember(*detail, state); text && isUsable(*text)) usable = true;
        }
        if (usable) return std::optional<Build>(Build{id, *version, *number});
    }
    return std::optional<Build>();
}

std::string TestFlight::link(const std::optional<std::string>& appID, const UpdateSettings& settings) {
    if (!appID) return "itms-beta://";
    return "itms-beta://" + settings.testFlightHost + "/v1/app/" + *appID;
}

bool TestFlight::isTestFlight(std::string_view bundlePath) {
    // The receipt is searched as raw bytes and not parsed; a bundle whose receipt cannot be read
    // counts as no TestFlight build.
    const auto receipt = readFile(std::string(bundlePath) + "/Contents/_MASReceipt/receipt");
    return receipt && receipt->find("ProductionSandbox") != std::string::npos;
}

}  // namespace norvo
