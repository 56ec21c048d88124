/*
 * Checks how NorvoStore picks its root folder and how it writes and reads single JSON files. The
 * root tests run in fresh processes, because the choice lasts for the life of a process; the file
 * tests pass explicit paths and so do not depend on it. The write tests cover folder creation, a
 * failed encoding and reading during a rewrite.
 */
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

// Small record for the round trips. The double is there because it can hold NaN, a value the
// encoder refuses, and the date because it loses precision when stored.
struct Sample {
    std::string path;
    double value = 0;
    Date when;
    NORVO_CODING(Sample, path, value, when)
};

using testing::inFreshProcess;
using testing::TempFolder;

TEST(NorvoStoreRoot, ComesFromTheEnvironmentOnceAndAsWritten) {
    TempFolder temp;
    // The root is fixed at first use in a process: each case runs where no other test has used it.
    EXPECT_EQ(inFreshProcess([&] {
                  ::setenv("KSTNORVO_STORE_DIR", (temp / "store").c_str(), 1);
                  // The first call fixes the root, so the changed variable afterwards must have no
                  // effect. The lambda's true becomes the expected 0.
                  const auto first = NorvoStore::root();
                  ::setenv("KSTNORVO_STORE_DIR", (temp / "other").c_str(), 1);
                  return first == temp / "store" && NorvoStore::root() == first;
              }),
              0);
    EXPECT_EQ(inFreshProcess([&] {
                  ::setenv("KSTNORVO_STORE_DIR", "~/relative", 1);
                  // A relative value is resolved against the working directory at first use, and
                  // "~" is not expanded but taken as a folder name. Moving to "/" afterwards shows
                  // that the result was kept as an absolute path.
                  if (::chdir(temp.path().c_str()) != 0) return false;
                  const auto root = NorvoStore::root();
                  if (::chdir("/") != 0) return false;
                  return root == temp / "~/relative" && NorvoStore::root() == root;
              }),
              0);
    EXPECT_EQ(inFreshProcess([&] {
                  ::setenv("KSTNORVO_STORE_DIR", "", 1);
                  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
                  return NorvoStore::root() == temp / "data/KestuNorvo";
              }),
              0);
    EXPECT_EQ(inFreshProcess([&] {
                  ::unsetenv("KSTNORVO_STORE_DIR");
                  ::unsetenv("XDG_DATA_HOME");
                  ::setenv("HOME", (temp / "home").c_str(), 1);
                  return NorvoStore::root() == temp / "home/.local/share/KestuNorvo";
              }),
              0);
}

TEST(NorvoStoreWriteJSON, CreatesTheFolderChainPrivately) {
    TempFolder temp;
    const auto file = temp / "x/y/z/sample.json";
    // The fraction .4 is not stored: the file holds 14:05:09, and reading it back gives 1772373909
    // exactly.
    NorvoStore::writeJSON(Sample{"/Applications/Some.app", 1.5, Date::since1970(1772373909.4)}, file);
    EXPECT_EQ(readFile(file), R"({"path":"\/Applications\/Some.app","value":1.5,"when":"2026-03-01T14:05:09Z"})");
    struct stat info {};
    ASSERT_EQ(::stat((temp / "x").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto back = NorvoStore::readJSON<Sample>(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, "/Applications/Some.app");
    EXPECT_EQ(back->when, Date::since1970(1772373909));
}

TEST(NorvoStoreWriteJSON, AValueThatCannotBeEncodedLeavesTheOldFile) {
    TempFolder temp;
    const auto file = temp / "sample.json";
    NorvoStore::writeJSON(Sample{"a", 1, Date{}}, file);
    const auto before = readFile(file);
    // NaN has no form in JSON, so encoding fails. It must fail before the old file is touched, and
    // the count of one entry shows that no temporary file is left either.
    NorvoStore::writeJSON(Sample{"b", std::nan(""), Date{}}, file);
    EXPECT_EQ(readFile(file), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(NorvoStoreWriteJSON, ReadersSeeWholeVersionsOnly) {
    TempFolder temp;
    const auto file = temp / "sample.json";
    // Large enough that a rewrite in place could be caught half done by a reader.
    const std::string big(200000, 'x');
    // Written before the thread starts, so the first read already has a file to find.
    NorvoStore::writeJSON(Sample{big, 0, Date{}}, file);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; !stop; ++i) NorvoStore::writeJSON(Sample{big, double(i), Date{}}, file);
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(NorvoStore::readJSON<Sample>(file));
    // Has to come before the join, as the writer loops until it sees this flag.
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace norvo
