#include "NorvoCore/Workload/RemoteRun.hpp"
#include "NorvoCore/Workload/RemoteTooBig.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace norvo {
namespace {

using testing::TempFolder;

std::string releaseStep(const std::string& name) {
    return "\"" + name + "\" is a release, signing or install step";
}

TEST(RemoteRunTest, Refusals) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases{
        {{"xcodebuild", "-exportArchive", "-archivePath", "x"}, "xcodebuild -exportArchive is a release step"},
        {{"xcodebuild", "-scheme", "App", "archive"}, "xcodebuild archive is a release step"},
        {{"XcodeBuild", "ARCHIVE"}, "xcodebuild archive is a release step"},
        {{"xcodebuild", "-scheme", "App;archive"}, "xcodebuild archive is a release step"},
        {{"sh", "-c", "xcodebuild 'archive'"}, "xcodebuild archive is a release step"},
        {{"xcodebuild", "-archivePath", "build/App.xcarchive", "build"}, std::nullopt},
        {{"archive", "notes"}, std::nullopt},  // archive is refused only with xcodebuild
        {{"git", "push", "origin"}, releaseStep("git push")},
        {{"git", "pull"}, std::nullopt},
        {{"/usr/bin/security", "find-identity"}, releaseStep("security")},
        {{"echo", "security"}, releaseStep("security")},
        {{"echo", "securityx"}, std::nullopt},
        {{"./scripts/release-module.sh"}, releaseStep("release-module.sh")},
        {{"sh", "-c", "git push && codesign -s x App.app"}, releaseStep("codesign")},
        {{"npm", "publish"}, releaseStep("npm publish")},
        {{"FASTLANE", "beta"}, releaseStep("fastlane")},
        {{"python3", "tools/asc.py"}, releaseStep("asc.py")},
        {{"./upload-dmgs"}, releaseStep("upload-dmgs")},
        {{"swift", "test"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [command, expected] : cases) {
        std::string shown;
        for (const auto& word : command) shown += word + " ";
        EXPECT_EQ(RemoteRun::refusal(command), expected) << shown;
    }
}

TEST(RemoteRunTest, HexDigestOfStandardVectors) {
    const auto joined = [](std::string_view bytes) {
        std::string hex;
        const auto parts = RemoteRun::hexDigest(SHA256::hash(bytes));
        EXPECT_EQ(parts.size(), 32u);
        for (const auto& part : parts) {
            EXPECT_EQ(part.size(), 2u);
            hex += part;
        }
        return hex;
    };
    EXPECT_EQ(joined("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(joined(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(joined("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Fed in pieces, the digest is the same.
    SHA256 hasher;
    hasher.update(std::span(reinterpret_cast<const uint8_t*>("ab"), 2));
    hasher.update(std::span(reinterpret_cast<const uint8_t*>("c"), 1));
    EXPECT_EQ(hasher.finish(), SHA256::hash("abc"));
    EXPECT_EQ(hasher.finish(), SHA256::hash(""));  // starts over
}

TEST(RemoteTooBigTest, RemembersForThreeDays) {
    const TempFolder temp;
    const auto store = temp / "store";  // made by the first write
    const Date now = Date::since1970(1'700'000'000);
    RemoteTooBig::remember("github.com/acme/app", "swift test", now, store);
    EXPECT_EQ(readFile(store / "remote-too-big.json"),
              R"({"1a5d64e0dd65df101ea7cedb96c897d5b1d5bf781b13c35deee1caf6468eca4e":721692800})");
    struct stat folder {};
    ASSERT_EQ(::stat(store.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    EXPECT_EQ(RemoteTooBig::since("github.com/acme/app", "swift test", now.adding(RemoteTooBig::keep - 1), store), now);
    EXPECT_EQ(RemoteTooBig::since("github.com/acme/app", "swift test", now.adding(RemoteTooBig::keep), store),
              std::nullopt);
    EXPECT_EQ(RemoteTooBig::since("github.com/acme/app", "swift tests", now, store), std::nullopt);
    EXPECT_EQ(RemoteTooBig::since("github.com/acme/ap", "p\nswift test", now, store), std::nullopt);
    EXPECT_NE(RemoteTooBig::key("r", "swift test"), RemoteTooBig::key("r", "swift tesT"));

    // A later finding drops the expired ones and keeps the rest.
    RemoteTooBig::remember("r", "make", now.adding(100), store);
    RemoteTooBig::remember("r", "make all", now.adding(RemoteTooBig::keep), store);
    const auto kept = Coder{DateForm::secondsSince2001, {}}.decode<std::map<std::string, Date>>(
        *readFile(store / "remote-too-big.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::map<std::string, Date>{{RemoteTooBig::key("r", "make"), now.adding(100)},
                                                  {RemoteTooBig::key("r", "make all"),
                                                   now.adding(RemoteTooBig::keep)}}));
}

TEST(RemoteTooBigTest, CorruptFileReadsAsNoneAndIsReplaced) {
    const TempFolder temp;
    const Date now = Date::since1970(1'700'000'000);
    for (const char* damaged : {"{not json", R"({"a":"yesterday"})", "[]"}) {
        temp.write("remote-too-big.json", damaged);
        EXPECT_EQ(RemoteTooBig::since("repo", "make", now, temp.path()), std::nullopt) << damaged;
        RemoteTooBig::remember("repo", "make", now, temp.path());
        EXPECT_EQ(readFile(temp / "remote-too-big.json"),
                  "{\"" + RemoteTooBig::key("repo", "make") + "\":721692800}")
            << damaged;
    }
}

TEST(RemoteTooBigTest, ConcurrentFindingsAreAllKept) {
    const TempFolder temp;
    const Date now = Date::since1970(1'700'000'000);
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index)
        threads.emplace_back([&, index] {
            for (int round = 0; round < 5; ++round)
                RemoteTooBig::remember("repo", "job " + std::to_string(index * 5 + round), now, temp.path());
        });
    for (auto& thread : threads) thread.join();
    for (int job = 0; job < 40; ++job)
        EXPECT_EQ(RemoteTooBig::since("repo", "job " + std::to_string(job), now, temp.path()), now) << job;
}

}  // namespace
}  // namespace norvo
