// Decides from a path alone whether it names a credential, so that project copies
// for remote runs leave it out. Errs on the side of leaving things out.
#pragma once
#include <array>
#include <string_view>

namespace norvo::SecretPaths {

// Any path with one of these components lies in a credential folder.
inline constexpr std::array<std::string_view, 6> folderNames{".aws", ".ssh", ".gnupg", ".docker", ".kube", "keychains"};
// Runs of consecutive components that mark a credential folder.
inline constexpr std::array<std::array<std::string_view, 2>, 1> folderRuns{{{".config", "gh"}}};
// Names that are credentials themselves, as a file or as a folder.
inline constexpr std::array<std::string_view, 13> fileNames{
    ".envrc", ".netrc", ".dev.vars", ".npmrc", ".pypirc", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa",
    "credentials.json", ".git-credentials", "authorized_keys", "known_hosts"};
// A component that begins with one of these is a key file (public keys and backups too).
inline constexpr std::array<std::string_view, 4> keyPrefixes{"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"};
// Extensions of the last component that mark a credential file.
inline constexpr std::array<std::string_view, 10> extensions{
    "p8", "p12", "pfx", "pem", "key", "keychain", "keychain-db", "mobileprovision", "jks", "keystore"};

// Pure: reads no file. Components are compared after the whole path is lower-cased.
bool isSecret(std::string_view path);

}  // namespace norvo::SecretPaths
