// Installing a release of one of the maker's products: `prepare` downloads its disk image
// into the product's cache folder, checks the digest, copies the bundle out of the image
// and verifies it; `swap` then starts a detached script that puts the staged bundle in
// place of the installed one once the running app has quit, and reopens it.
#pragma once
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Platform/CodeSigning.hpp"
#include "NorvoCore/Platform/Fetcher.hpp"
#include "NorvoCore/Updates/SelfUpdate.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::SelfUpdate {

enum class Step { downloading, verifying, ready };

struct Failure {
    std::string message;  // short English text for people

    friend bool operator==(const Failure&, const Failure&) = default;
};

// The team whose certificate signs the maker's apps.
inline constexpr std::string_view signingTeam = "Z4K8WQ0TNB";

// "<home>/Library/Caches/KestuNorvo/update" for the monitor app, ".../update-<bundle id>"
// for another product, so that prepares of different products never meet.
std::string cacheFolder(const Product& product, std::string_view homeFolder = home());

// The file's SHA-256 digest as 64 lower-case hexadecimal digits, read in 1 MiB pieces.
std::expected<std::string, Failure> sha256OfFile(const std::string& path);

// Runs the tool with both outputs discarded and a deadline of 10 minutes; its exit
// status, or -1 when it could not start or ran out of time.
int32_t runTool(const std::string& path, const std::vector<std::string>& arguments);

// The code-signing requirement a bundle of the product must meet: its identifier, signed
// by the maker's team through Apple's chain.
std::string requirement(const Product& product);

// Whether the current user may write into the folder (`access(W_OK)`).
bool isWritable(const std::string& folder);
using WritableTest = std::function<bool(const std::string&)>;

// Downloads the release's image, checks its digest, copies the product's bundle out of it
// under the current name and verifies it, reporting `downloading`, `verifying` and `ready`
// on the calling thread. The staged bundle's path, "<cache folder>/new/<name>.app". The cache
// folder is walked to from the home's "Library/Caches" through descriptors, never following a
// link (one in the place of "KestuNorvo" or of the cache folder fails with the file system's
// error), made when missing (mode 0700) and emptied of what is really inside it; everything in
// it is then made and read through its descriptor. "new" is made fresh (mode 0700): anything
// found in its place fails with the file system's error. This process keeps the staged folder's
// identity and a digest of its tree as copied, for `swap`.
std::expected<std::string, Failure> prepare(const Release& release, const Product& product,
                                            const std::function<void(Step)>& step,
                                            Fetcher& fetcher = Fetcher::shared(),
                                            CodeSigning& signing = CodeSigning::shared(),
                                            std::string_view homeFolder = home());

// The bundle carries the product's identifier and exactly the release's version, meets
// the signing requirement and passes the Gatekeeper assessment.
std::expected<void, Failure> verify(const std::string& bundle, const Release& release, const Product& product,
                                    CodeSigning& signing = CodeSigning::shared());

// The script that replaces the bundle ($1) by the staged one ($2) after process $3 has
// ended, keeping the old one at $4 until the new one is in place, and only when the folder
// at $2 is still the one whose "<device>:<inode>" is $5; with `relaunch` false it opens
// nothing.
std::string swapScript(bool relaunch);

// Starts the swap script, detached, with the old bundle kept at "old.app" in the
// product's cache folder; returns once it runs. Refuses at once, starting nothing, when
// the installed bundle's folder is not writable, when `staged` is not a bundle that this
// process's `prepare` answered ("the staged bundle was not verified"), or when it is no longer
// the same folder with the same tree as `prepare` copied ("the staged bundle changed after it
// was verified"; the file system's error when it cannot be read).
std::expected<void, Failure> swap(const std::string& installed, const std::string& staged, int32_t pid,
                                  bool relaunch, const Product& product, const WritableTest& writable = isWritable,
                                  std::string_view homeFolder = home());

}  // namespace norvo::SelfUpdate
