#include "NorvoCore/Store/Inbox.hpp"
#include "NorvoCore/Store/StoreFolder.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::vector<std::string> storeEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every operation on one entry takes a name as one component only: a name that could lead
// out of the folder, or that the system would cut short at a NUL, is refused with EINVAL and
// touches nothing, however the folder around it is filled; the longest legal name works.
TEST(StoreFolder, NamesAreOneComponent) {
    const Date now = Date::since1970(1717243200);
    const std::string longest(NAME_MAX, 'n');
    const struct Case {
        std::string name;
        bool legal;
    } cases[] = {
        {"../x", false},   {"/etc/x", false},  {"a/b", false},
        {".", false},      {"..", false},      {"", false},
        {std::string("x\0y", 3), false},       {longest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 16 ? std::to_string(c.name.size()) + " bytes" : c.name);
        TempFolder temp;
        // What a name that escaped, or was cut at its NUL, would reach.
        temp.write("x", "above");
        temp.write("store/x", "cut short");
        temp.write("store/a/b", "below");
        const testing::OutsideFolder outside(temp / "store" / "etc-like");
        const auto folder = StoreFolder::open(temp / "store" / "inner", {}, true);
        ASSERT_TRUE(folder);
        temp.write("store/inner/x", "cut short");
        temp.write("store/inner/a/b", "below");

        const auto read = folder->read(c.name);
        errno = 0;
        const bool replaced = folder->replace(c.name, "new");
        const int replaceError = errno;
        if (c.legal) {
            EXPECT_TRUE(replaced);
            EXPECT_EQ(folder->read(c.name), "new");
            EXPECT_TRUE(folder->setAside(c.name, now));
            EXPECT_FALSE(fs::exists(folder->path() / c.name));
            folder->replace(c.name, "again");
            EXPECT_TRUE(folder->remove(c.name));
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), EINVAL);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(replaceError, EINVAL);
        errno = 0;
        EXPECT_FALSE(folder->setAside(c.name, now));  // and it ends: no loop on a refused name
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_FALSE(folder->remove(c.name));
        EXPECT_EQ(errno, EINVAL);

        EXPECT_EQ(readFile(temp / "x"), "above");
        EXPECT_EQ(readFile(temp / "store/x"), "cut short");
        EXPECT_EQ(readFile(temp / "store/inner/x"), "cut short");
        EXPECT_EQ(readFile(temp / "store/inner/a/b"), "below");
        EXPECT_EQ(storeEntries(folder->path()), (std::vector<std::string>{"a", "x"}));
        EXPECT_TRUE(outside.unchanged());
    }
}

// Names up to the longest a file may have are set aside, each once and under a name of its
// own: a name with no room for the suffix keeps its start and a hash of the whole name.
TEST(StoreFolder, AnyNameCanBeSetAside) {
    const Date now = Date::since1970(1717243200);
    TempFolder temp;
    const auto folder = StoreFolder::open(temp / "store", {}, true);
    ASSERT_TRUE(folder);
    // Several lengths around where the suffix stops fitting, and a name of multi-byte
    // characters that must not be cut inside one.
    std::vector<std::string> names;
    for (const std::size_t length : {200u, 230u, 234u, 235u, 240u, 250u, 255u}) names.push_back(std::string(length, 'q'));
    std::string accents;
    while (accents.size() + 2 <= NAME_MAX) accents += "\xC3\xA9";
    names.push_back(accents);
    for (const auto& name : names) {
        SCOPED_TRACE(name.size());
        for (const char* content : {"first", "second"}) {
            ASSERT_TRUE(folder->replace(name, content));
            ASSERT_TRUE(folder->setAside(name, now, "misnamed"));
        }
        EXPECT_FALSE(fs::exists(folder->path() / name));
        std::vector<std::string> aside;
        for (const auto& entry : storeEntries(folder->path()))
            if (entry != name && entry.size() <= NAME_MAX && entry.find(".misnamed-1717243200") != std::string::npos)
                aside.push_back(entry);
        ASSERT_EQ(aside.size(), 2u);
        const bool whole = name.size() + std::string(".misnamed-1717243200").size() + 5 <= NAME_MAX;
        for (const auto& entry : aside) {
            if (whole) {
                EXPECT_TRUE(entry.starts_with(name + ".misnamed-"));
            } else {
                // The start of the name, "~", sixteen hexadecimal digits: traceable and valid UTF-8.
                const auto tilde = entry.find('~');
                ASSERT_NE(tilde, std::string::npos);
                EXPECT_TRUE(name.starts_with(entry.substr(0, tilde)));
                EXPECT_GT(tilde, 200u);
                EXPECT_EQ(entry.substr(tilde + 17, 10), ".misnamed-");
                EXPECT_NE(static_cast<unsigned char>(entry[tilde - 1]), 0xC3u);
            }
        }
        EXPECT_EQ(readFile(folder->path() / aside[0]).value_or("") + readFile(folder->path() / aside[1]).value_or(""),
                  aside[0] < aside[1] ? "firstsecond" : "secondfirst");
        for (const auto& entry : aside) ASSERT_TRUE(folder->remove(entry));
    }
    // Two long names alike in their first bytes get names of their own.
    const std::string a = std::string(250, 'z') + "a", b = std::string(250, 'z') + "b";
    ASSERT_TRUE(folder->replace(a, "a") && folder->replace(b, "b"));
    ASSERT_TRUE(folder->setAside(a, now) && folder->setAside(b, now));
    EXPECT_EQ(storeEntries(folder->path()).size(), 2u);
}

// A request filed under a long name that is not its id is set aside once, and then no longer
// listed.
TEST(StoreFolder, ALongMisnamedRequestIsSetAsideOnce) {
    TempFolder temp;
    const auto store = temp / "store";
    NorvoStore::ScanRequest request(std::nullopt, std::nullopt);
    const std::string name = std::string(250, 'm') + ".json";
    temp.write("store/scans/pending/" + name, *NorvoStore::encoder().encode(request));
    EXPECT_TRUE(NorvoStore::pendingScans(store).empty());
    const auto entries = storeEntries(store / "scans" / "pending");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0], name);
    EXPECT_NE(entries[0].find(".misnamed-"), std::string::npos);
    EXPECT_TRUE(NorvoStore::pendingScans(store).empty());
    EXPECT_EQ(storeEntries(store / "scans" / "pending"), entries);
}

}  // namespace
}  // namespace norvo
