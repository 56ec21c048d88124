/*
 * Checks SecretPaths::isSecret against a table of paths, matching folder and file names without
 * regard to case.
 */
#include "NorvoCore/Store/SecretPaths.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(SecretPaths, Table) {
    // Neighbouring rows mark the borders of each rule. Order counts: ".config/gh" is secret,
    // "gh/.config" is not. ".env.local" matches but ".env-example" does not. An extension counts
    // on the last part alone, so "archive.p12/readme" passes, and ".key" without a stem is no
    // extension. Doubled slashes change nothing.
    const struct {
        const char* path;
        bool secret;
    } cases[] = {
        {"/Users/x/.ssh/config", true},         {"/Users/x/.SSH/config", true},
        {"/Users/x/.config/gh/hosts.yml", true}, {"/Users/x/.config/git/config", false},
        {"/Users/x/gh/.config/y", false},        {"app/.env", true},
        {"app/.env.local", true},                {"app/.envrc", true},
        {"app/.environment", false},             {"app/.env-example", false},
        {"keys/id_rsa.pub", true},               {"keys/id_rsa_old/readme.txt", true},
        {"certs/server.PEM", true},              {"certs/server.pem.txt", false},
        {"archive.p12/readme", false},           {"build/.key", false},
        {"", false},                             {"/", false},
        {"src/readme.txt", false},               {"a/Keychains/login.db", true},
        {"home/.kube", true},                    {"x/credentials.json", true},
        {"x/.ENV/y", true},                      {"x/store.keychain-db", true},
        {"x//.aws//y", true},                    {"x/.config", false},
        {"x/Known_Hosts", true},                 {"x/profile.mobileprovision", true},
        {"x/\xE2\x84\xAA" "eychains/y", true},  // KELVIN SIGN lower-cases to "k"
    };
    for (const auto& c : cases) EXPECT_EQ(SecretPaths::isSecret(c.path), c.secret) << c.path;
}

}  // namespace
}  // namespace norvo
