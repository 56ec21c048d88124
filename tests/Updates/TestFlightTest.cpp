/*
 * Checks the signing of App Store Connect tokens, the storing of keys and the lookup of builds,
 * with OpenSSL as the independent judge of signatures. The helpers at the top write keys as PEM
 * and take a finished token apart again, so a signature is never judged by the code that made it.
 * The set-up tests keep a key store and a home folder in one temporary folder, and a client needs
 * both the saved key and its key file. The client tests send HTTP requests to loopback routes,
 * whose handlers note request targets under a lock for the test thread to compare.
 */
#include "NorvoCore/Updates/TestFlight.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include "tests/support/LoopbackServer.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace norvo {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;

// Two PEM wrappings of the same private key: pkcs8 is headed BEGIN PRIVATE KEY, sec1 BEGIN EC
// PRIVATE KEY. Signing must accept both.
enum class PEMForm { pkcs8, sec1 };

// Writes the key unencrypted into a memory BIO and returns the text, or an empty string if OpenSSL
// could not write it. The caller keeps ownership of the key.
std::string pemOf(EVP_PKEY* key, PEMForm form = PEMForm::pkcs8) {
    BIO* bio = BIO_new(BIO_s_mem());
    const int written = form == PEMForm::pkcs8
                            ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                            : PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer, so the text must be copied before
    // BIO_free.
    std::string text = written == 1 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    BIO_free(bio);
    return text;
}

// Keys are made by the test: no key is ever committed.
KeyPointer ecKey(const char* curve) { return KeyPointer(EVP_EC_gen(curve)); }
// Used only as a valid private key of the wrong kind, which must be refused whatever its size.
KeyPointer rsaKey() { return KeyPointer(EVP_RSA_gen(1024)); }

// Undoes the URL-safe alphabet and the missing padding, then decodes; input that is not base64
// gives an empty string. A 64-byte signature arrives as 86 characters, is padded to 88, decodes to
// 66 bytes and is cut back to 64.
std::string fromBase64URL(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text.push_back('=');
    std::string out(text.size(), '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return {};
    // EVP_DecodeBlock counts each padding character as a zero byte of output, so those bytes have
    // to be taken off the reported size.
    const std::size_t padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
    out.resize(static_cast<std::size_t>(size) - padding);
    return out;
}

// Keeps empty parts, and text without a dot comes back as one part. The tests can therefore demand
// exactly three parts: header, claims and signature.
std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(token.substr(start, dot - start));
    parts.push_back(token.substr(start));
    return parts;
}

// Verifies a raw r‖s signature by turning it back into OpenSSL's DER form.
bool verifies(EVP_PKEY* key, const std::string& input, const std::string& raw) {
    // On P-256 r and s take 32 bytes each, leading zeros included. A DER signature, or one with
    // its zeros trimmed, fails here.
    if (raw.size() != 64) return false;
    ECDSA_SIG* signature = ECDSA_SIG_new();
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(signature, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With a null der pointer OpenSSL allocates the buffer itself, which is why it is released
    // with OPENSSL_free below.
    const int length = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Both calls are compared with 1 because OpenSSL reports a mismatch as 0 and other errors
    // possibly as a negative number, which would count as true.
    const bool good = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(context, der, static_cast<std::size_t>(length),
                                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    return good;
}

// The expected texts fix every byte: members in alphabetical order, no spaces, and a slash escaped
// as \/. The time 1700000000.9 loses its fraction to give iat 1700000000, and exp lies 600 seconds
// later.
TEST(TestFlightTokenTest, HeaderClaimsAndSignatureHaveTheExactForm) {
    const auto key = ecKey("P-256");
    for (const PEMForm form : {PEMForm::pkcs8, PEMForm::sec1}) {
        const std::string pem = pemOf(key.get(), form);
        // Makes sure the two rounds really test different wrappings and not the same text twice.
        ASSERT_NE(pem.find(form == PEMForm::pkcs8 ? "BEGIN PRIVATE KEY" : "BEGIN EC PRIVATE KEY"), std::string::npos);
        const auto token = TestFlight::makeToken("ABC123", "a/b", pem, Date::since1970(1'700'000'000.9));
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(token->find_first_of("=+/"), std::string::npos);
        const auto parts = split(*token);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(fromBase64URL(parts[0]), R"({"alg":"ES256","kid":"ABC123","typ":"JWT"})");
        EXPECT_EQ(fromBase64URL(parts[1]),
                  R"({"aud":"appstoreconnect-v1","exp":1700000600,"iat":1700000000,"iss":"a\/b"})");
        // The signature covers the encoded parts with the dot between them, not the decoded JSON.
        EXPECT_TRUE(verifies(key.get(), parts[0] + "." + parts[1], fromBase64URL(parts[2])));
    }
}

// The first two texts are well-formed private keys on another curve or of another algorithm; the
// last two are no PEM at all. Each must give an error and not a token.
TEST(TestFlightTokenTest, OnlyP256PrivateKeysSign) {
    const auto p384 = ecKey("P-384");
    const auto rsa = rsaKey();
    for (const std::string& pem : {pemOf(p384.get()), pemOf(rsa.get()), std::string("not a key"), std::string()}) {
        const auto token = TestFlight::makeToken("ABC123", "issuer", pem, Date::since1970(1'700'000'000));
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().find("PRIVATE"), std::string::npos);  // nothing of the key text
    }
}

TEST(TestFlightTokenTest, Base64URLIsUnpaddedAndURLSafe) {
    // In standard base64 these are "eyJhIjoifn5+In0=" and "eyJhIjoiw78/In0=".
    EXPECT_EQ(TestFlight::base64URL(Json{{"a", "~~~"}}), "eyJhIjoifn5-In0");
    // The six bytes before the value fill exactly eight characters, so the value starts a new
    // group: ÿ? is C3 BF 3F in UTF-8, which is w78/ in standard base64 and w78_ here.
    EXPECT_EQ(TestFlight::base64URL(Json{{"a", "\u00ff?"}}), "eyJhIjoiw78_In0");
    // The slash is written as two bytes, \/, making ten bytes of JSON. Their base64 would end in
    // two padding characters, and both are dropped.
    EXPECT_EQ(TestFlight::base64URL(Json{{"a", "/"}}), "eyJhIjoiXC8ifQ");
    // JSON has no form for NaN, so encoding has to give no value instead of a broken text.
    EXPECT_FALSE(TestFlight::base64URL(Json{{"a", std::nan("")}}));
}

// GoogleTest builds a new fixture for each test, so every test begins with a folder of its own,
// without a saved key or a key file.
class TestFlightSetUpTest : public ::testing::Test {
protected:
    void saveKey(const std::string& keyID = "ABC123") {
        TestFlight::saveKey(TestFlight::Key{keyID, "issuer"}, store());
    }
    std::filesystem::path keyFile(const std::string& keyID = "ABC123") const {
        return TestFlight::Key{keyID, "issuer"}.path(home());
    }
    // The key file goes where Key::path expects it, and chmod then sets the exact mode regardless
    // of the umask. A failed assertion here leaves only this helper, so the calling test would
    // still go on.
    void writeKeyFile(const std::string& pem, unsigned mode = 0600) {
        const auto file = keyFile();
        folder_.write(std::filesystem::relative(file, folder_.path()).string(), pem);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
    std::filesystem::path store() const { return folder_ / "store"; }
    std::string home() const { return (folder_ / "home").string(); }
    // The time is fixed, so a token's claims do not depend on the clock of the machine running the
    // test.
    std::expected<TestFlight::Client, std::string> configure() const {
        return TestFlight::Client::configured(TestFlight::Client::live, store(), home(),
                                              Date::since1970(1'700'000'000));
    }

    testing::TempFolder folder_;
};

TEST_F(TestFlightSetUpTest, KeysAreStoredAndRemoved) {
    EXPECT_FALSE(TestFlight::loadKey(store()));
    TestFlight::saveKey(std::nullopt, store());  // nothing there: nothing happens
    saveKey();
    EXPECT_EQ(TestFlight::loadKey(store()), (TestFlight::Key{"ABC123", "issuer"}));
    EXPECT_EQ(readFile(store() / "testflight.json"), R"({"issuerID":"issuer","keyID":"ABC123"})");
    EXPECT_EQ(keyFile().string(), home() + "/.appstoreconnect/private_keys/AuthKey_ABC123.p8");
    TestFlight::saveKey(std::nullopt, store());
    EXPECT_FALSE(std::filesystem::exists(store() / "testflight.json"));
    // A stored file without an issuer counts as no key at all, not as half a key.
    folder_.write("store/testflight.json", R"({"keyID":"ABC123"})");
    EXPECT_FALSE(TestFlight::loadKey(store()));
}

TEST_F(TestFlightSetUpTest, AConfiguredClientCarriesAFreshToken) {
    const auto key = ecKey("P-256");
    saveKey();
    // Combines the SEC1 wrapping with mode 0400: a key that even its owner may only read is still
    // accepted.
    writeKeyFile(pemOf(key.get(), PEMForm::sec1), 0400);
    const auto client = configure();
    ASSERT_TRUE(client) << client.error();
    const auto parts = split(client->token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(verifies(key.get(), parts[0] + "." + parts[1], fromBase64URL(parts[2])));
}

TEST_F(TestFlightSetUpTest, UnusableKeysGiveNoClientAndSayWhyWithoutSecrets) {
    // The temporary key lives until the end of this statement, long enough for pemOf to copy its
    // text.
    const std::string good = pemOf(ecKey("P-256").get());
    struct Case {
        std::string name;
        // Runs only when its case comes up, after the folders were cleared, so building the table
        // leaves nothing on disk.
        std::function<void()> arrange;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"no saved key", [] {}, "No App Store Connect key"},
        {"no key file", [&] { saveKey(); }, "No such file"},
        {"RSA key", [&] { saveKey(); writeKeyFile(pemOf(rsaKey().get())); }, "not a P-256 private key"},
        {"P-384 key", [&] { saveKey(); writeKeyFile(pemOf(ecKey("P-384").get())); }, "not a P-256 private key"},
        {"readable by others", [&] { saveKey(); writeKeyFile(good, 0644); }, "readable by its owner alone"},
        {"writable by the group", [&] { saveKey(); writeKeyFile(good, 0620); }, "readable by its owner alone"},
        {"a link",
         [&] {
             saveKey();
             // The target holds a usable P-256 key, yet the link must be refused as a link.
             folder_.write("elsewhere.p8", good);
             std::filesystem::create_directories(keyFile().parent_path());
             std::filesystem::create_symlink(folder_ / "elsewhere.p8", keyFile());
         },
         "symbolic link"},
        {"a folder",
         [&] {
             saveKey();
             // Creates a folder at the very path where the key file should be, not just its
             // parent.
             std::filesystem::create_directories(keyFile());
         },
         "not a regular file"},
        {"a key id that walks out", [&] { saveKey("../../ABC123"); }, "letters and digits"},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing. A link or folder left at the key's path would otherwise
        // decide the next case. Removing the home folder removes the link itself and not the file
        // it points to.
        std::filesystem::remove_all(store());
        std::filesystem::remove_all(home());
        c.arrange();
        const auto client = configure();
        ASSERT_FALSE(client) << c.name;
        EXPECT_NE(client.error().find(c.reasonPart), std::string::npos) << c.name << ": " << client.error();
        // The search respects case, so the expected wording "not a P-256 private key" passes while
        // a quoted PEM header would fail.
        EXPECT_EQ(client.error().find("PRIVATE KEY"), std::string::npos) << c.name;
        // Both permission cases must also name the file, so that the user knows which one to
        // change.
        if (c.reasonPart == "readable by its owner alone") {
            EXPECT_NE(client.error().find(keyFile().string()), std::string::npos) << c.name;
        }
    }
}

// A stand-in for the App Store Connect API on the loopback interface.
class TestFlightClientTest : public ::testing::Test {
protected:
    // Routes are registered before the server starts, and the base address is taken afterwards.
    // The handlers read the answers at each request, so a test can change them between calls.
    void SetUp() override {
        auto& routes = server_.routes();
        routes.Get("/v1/apps", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(appsAnswer_, "application/json");
        });
        routes.Get("/v1/builds", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.set_content(buildsAnswer_, "application/json");
        });
        routes.Get("/v1/broken", [this](const httplib::Request& request, httplib::Response& response) {
            record(request);
            response.status = 500;
        });
        // Leaves no record, so requests to this route do not appear in targets().
        routes.Get("/v1/list", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("[1]", "application/json");
        });
        server_.start();
        settings_.appStoreConnectAPI = server_.base();
    }

    // Runs on the server's threads, hence the lock. The target is kept with its query still
    // percent-encoded, and only the latest Authorization header is kept.
    void record(const httplib::Request& request) {
        std::lock_guard guard(lock_);
        targets_.push_back(request.target);
        authorization_ = request.get_header_value("Authorization");
    }
    std::vector<std::string> targets() {
        std::lock_guard guard(lock_);
        return targets_;
    }

    TestFlight::Client client_{"TOKEN", TestFlight::Client::live};
    UpdateSettings settings_ = UpdateSettings::build();
    testing::LoopbackServer server_;
    std::mutex lock_;
    std::vector<std::string> targets_;
    std::string authorization_;
    // The same list answers every query, whatever the filter. The longer id comes first, so taking
    // the first entry or matching by prefix would give 111 instead of 222.
    std::string appsAnswer_ = R"({"data":[
        {"id":"111","attributes":{"bundleId":"com.example.app.agent"}},
        {"id":"222","attributes":{"bundleId":"com.example.app"}}]})";
    std::string buildsAnswer_;
};

TEST_F(TestFlightClientTest, TheAppIsFoundByItsExactBundleID) {
    using Answer = std::expected<std::optional<std::string>, URLError>;
    EXPECT_EQ(client_.appID("com.example.app", settings_), Answer(std::optional<std::string>("222")));
    // The comparison respects case, and finding no match is a successful empty answer, not an
    // error.
    EXPECT_EQ(client_.appID("COM.EXAMPLE.APP", settings_), Answer(std::nullopt));
    EXPECT_EQ(client_.appID("com.example.app x[1]", settings_), Answer(std::nullopt));
    // A list holding anything but objects counts as none.
    appsAnswer_ = R"({"data":[1,{"id":"2","attributes":{"bundleId":"com.example.app"}}]})";
    EXPECT_EQ(client_.appID("com.example.app", settings_), Answer(std::nullopt));
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "/v1/apps?filter%5BbundleId%5D=com.example.app&fields%5Bapps%5D=bundleId",
                             "/v1/apps?filter%5BbundleId%5D=COM.EXAMPLE.APP&fields%5Bapps%5D=bundleId",
                             "/v1/apps?filter%5BbundleId%5D=com.example.app%20x%5B1%5D&fields%5Bapps%5D=bundleId",
                             "/v1/apps?filter%5BbundleId%5D=com.example.app&fields%5Bapps%5D=bundleId",
                         }));
    // Taken only after targets() has returned: it locks the same mutex, which a thread cannot lock
    // twice.
    std::lock_guard guard(lock_);
    EXPECT_EQ(authorization_, "Bearer TOKEN");
}

// Builds one entry of the data list. The first piece leaves relationships open so that a beta
// detail can be added, and the last two braces close relationships and the entry. An empty detail
// leaves that relationship out.
std::string build(const std::string& id, const std::string& number, const std::string& preRelease,
                  const std::string& detail) {
    std::string text = R"({"type":"builds","id":")" + id + R"(","attributes":{"version":")" + number +
                       R"("},"relationships":{"preReleaseVersion":{"data":{"type":"preReleaseVersions","id":")" +
                       preRelease + "\"}}";
    if (!detail.empty())
        text += R"(,"buildBetaDetail":{"data":{"type":"buildBetaDetails","id":")" + detail + "\"}}";
    return text + "}}";
}

// The states are pasted in as ready JSON members, so the caller supplies the quotes and commas.
std::string detail(const std::string& id, const std::string& states) {
    return R"({"type":"buildBetaDetails","id":")" + id + R"(","attributes":{)" + states + "}}";
}

std::string preRelease(const std::string& id, const std::string& version) {
    return R"({"type":"preReleaseVersions","id":")" + id + R"(","attributes":{"version":")" + version + "\"}}";
}

TEST_F(TestFlightClientTest, TheNewestUsableBuildIsChosen) {
    struct Case {
        std::string name;
        std::string answer;
        std::optional<TestFlight::Build> build;
    };
    // Shared by the cases: builds refer to these entries by type and id. The state of d3 is
    // unusable, those of d2 and d1 are usable, and dx is usable only through its external state.
    const std::string included = preRelease("p1", "1.4") + "," + preRelease("p2", "1.5") + "," +
                                 detail("d3", R"("internalBuildState":"PROCESSING_EXCEPTION")") + "," +
                                 detail("d2", R"("internalBuildState":"IN_BETA_TESTING")") + "," +
                                 detail("d1", R"("internalBuildState":"BETA_APPROVED")") + "," +
                                 detail("dx", R"("internalBuildState":"EXPIRED","externalBuildState":"READY_FOR_BETA_TESTING")");
    // Builds are listed newest first, as the query's sort asks. In the first case b3 fails on d3,
    // so b2 wins with version 1.5 from p2 and number 20, although b1 would be usable too. The 222
    // is the app id from the apps route.
    const Case cases[] = {
        {"an unusable newest build is skipped",
         R"({"data":[)" + build("b3", "30", "p2", "d3") + "," + build("b2", "20", "p2", "d2") + "," +
             build("b1", "10", "p1", "d1") + R"(],"included":[)" + included + "]}",
         TestFlight::Build{"222", "1.5", "20"}},
        {"a missing pre-release version is skipped",
         R"({"data":[)" + build("b2", "20", "gone", "d2") + "," + build("b1", "10", "p1", "d1") +
             R"(],"included":[)" + included + "]}",
         TestFlight::Build{"222", "1.4", "10"}},
        {"an external usable state counts",
         R"({"data":[)" + build("b4", "40", "p2", "dx") + R"(],"included":[)" + included + "]}",
         TestFlight::Build{"222", "1.5", "40"}},
        {"no beta detail has no state",
         R"({"data":[)" + build("b5", "50", "p2", "") + R"(],"included":[)" + included + "]}", std::nullopt},
        {"a later entry without attributes removes the earlier",
         R"({"data":[)" + build("b2", "20", "p2", "d2") + R"(],"included":[)" + included +
             R"(,{"type":"preReleaseVersions","id":"p2"}]})",
         std::nullopt},
        {"no data", R"({"included":[]})", std::nullopt},
        // A list holding anything but objects counts as none.
        {"data holding a build and a text",
         R"({"data":[)" + build("b2", "20", "p2", "d2") + R"(,"b1"],"included":[)" + included + "]}", std::nullopt},
        {"included holding a number",
         R"({"data":[)" + build("b2", "20", "p2", "d2") + R"(],"included":[)" + included + ",7]}", std::nullopt},
    };
    for (const auto& c : cases) {
        buildsAnswer_ = c.answer;
        const auto found = client_.latest("com.example.app", settings_);
        // Only a failed request or an unreadable answer is an error; finding no usable build is a
        // success holding nothing.
        ASSERT_TRUE(found) << c.name << ": " << found.error().text();
        EXPECT_EQ(*found, c.build) << c.name;
    }
    // The last request is the one for builds. Its app filter carries the 222 found by the lookup
    // before it, brackets are percent-encoded while commas stay, and one answer lists at most ten
    // builds.
    EXPECT_EQ(targets().back(),
              "/v1/builds?filter%5Bapp%5D=222&filter%5BprocessingState%5D=VALID&filter%5Bexpired%5D=false"
              "&filter%5BpreReleaseVersion.platform%5D=MAC_OS&sort=-uploadedDate&limit=10"
              "&include=preReleaseVersion,buildBetaDetail&fields%5Bbuilds%5D=version,preReleaseVersion,buildBetaDetail"
              "&fields%5BpreReleaseVersions%5D=version"
              "&fields%5BbuildBetaDetails%5D=internalBuildState,externalBuildState");
}

// The lookup finds no app id, so latest() ends with an empty success before it asks for builds.
TEST_F(TestFlightClientTest, AnUnknownAppMakesNoSecondRequest) {
    const auto found = client_.latest("com.example.none", settings_);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_EQ(targets().size(), 1u);
}

TEST_F(TestFlightClientTest, FailuresOfTheAPI) {
    const auto broken = client_.get("/v1/broken", settings_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, URLError::Code::userAuthenticationRequired);

    const auto list = client_.get("/v1/list", settings_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, URLError::Code::cannotParseResponse);

    // An app id a URL cannot hold is never sent.
    const auto unsent = client_.get("/v1/builds?filter[app]=1 2", settings_);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().code, URLError::Code::badURL);
    // Only the broken route counts: the list route records nothing, and the bad URL never reached
    // the server.
    EXPECT_TRUE(targets().size() == 1u);

    // A failure of the request passes through unchanged.
    const TestFlight::Client failing{"TOKEN", [](const FetchRequest& request) -> std::expected<TestFlight::Bytes, URLError> {
                                         // The client's second member sends the requests, so this
                                         // function replaces the network and can check the 20
                                         // second timeout on the way.
                                         EXPECT_EQ(request.timeout, 20);
                                         return std::unexpected(URLError{URLError::Code::transport, "unreachable"});
                                     }};
    const auto latest = failing.latest("com.example.app", settings_);
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error(), (URLError{URLError::Code::transport, "unreachable"}));
}

TEST(TestFlightTest, LinksAndReceipts) {
    EXPECT_EQ(TestFlight::link(std::nullopt), "itms-beta://");
    UpdateSettings settings = UpdateSettings::build();
    settings.testFlightHost = "beta.host.example";
    EXPECT_EQ(TestFlight::link("1234", settings), "itms-beta://beta.host.example/v1/app/1234");
    EXPECT_EQ(TestFlight::link("1234"), "itms-beta://" + UpdateSettings::build().testFlightHost + "/v1/app/1234");

    testing::TempFolder folder;
    // The length is given because the text holds a zero byte: 3 bytes, 17 letters and 1 last byte
    // make 21. Without it the string would end after two bytes.
    folder.write("Beta.app/Contents/_MASReceipt/receipt", std::string("\x30\x82\0ProductionSandbox\x01", 21));
    folder.write("Store.app/Contents/_MASReceipt/receipt", "\x30\x82Production");
    std::filesystem::create_directories(folder / "Plain.app/Contents");
    EXPECT_TRUE(TestFlight::isTestFlight((folder / "Beta.app").string()));
    // This receipt has Production without Sandbox, so the first word alone must not mark an app as
    // a beta.
    EXPECT_FALSE(TestFlight::isTestFlight((folder / "Store.app").string()));
    EXPECT_FALSE(TestFlight::isTestFlight((folder / "Plain.app").string()));
}

}  // namespace
}  // namespace norvo
