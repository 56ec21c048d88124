/*
 * Checks how folder sizes are read from du and turned into a report. Most of the measuring runs
 * against a small shell script, written as /usr/bin/du below a temporary tool root that
 * KSTNORVO_TOOL_ROOT names, so output, exit status and slowness can be chosen; one test leaves
 * that variable alone and measures a real file. The JSON form of a report entry is checked last.
 */
#include "NorvoCore/Workload/DiskReport.hpp"

#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace norvo {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using testing::writeTool;

TEST(DiskReport, MeasureKBReadsTheFirstPieceOfDusOutput) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"printf '123\\t/path\\n'", 123},
        {"exit 0", std::nullopt},
        {"printf 'abc\\t/path\\n'", std::nullopt},
        {"printf '\\t\\t77\\t/path\\n'", 77},
        {"echo 'du: cannot read' >&2; printf '12\\t/path\\n'; exit 1", 12},  // a partial total counts
        {"printf '12 \\t/path\\n'", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        // The script exits with 9 and prints nothing unless it gets -sk and the path as one
        // argument, blank included, so a wrong call fails the rows that expect a number. Empty
        // pieces before the number are skipped, but the piece must be a number as a whole: 12
        // followed by a blank gives nothing.
        writeTool(folder / "tools", "/usr/bin/du", "[ \"$1\" = -sk ] && [ \"$2\" = '/some path' ] || exit 9\n" + body);
        EXPECT_EQ(DiskReport::measureKB("/some path", 5), expected) << body;
    }
    writeTool(folder / "tools", "/usr/bin/du", "[ \"$2\" = ./-x ] && printf '5\\t%s\\n' \"$2\"");
    EXPECT_EQ(DiskReport::measureKB("-x", 5), 5);  // never taken for an option
    std::filesystem::remove(folder / "tools/usr/bin/du");
    EXPECT_EQ(DiskReport::measureKB("/x", 5), std::nullopt);

    writeTool(folder / "tools", "/usr/bin/du", "sleep 60");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(DiskReport::measureKB("/x", 0.3), std::nullopt);
    // One that waited for du would take its 60 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 30);
}

TEST(DiskReport, MeasureKBWithTheRealDu) {
    TempFolder folder;
    // The unnamed stream is closed at the end of this statement, so the bytes are written before
    // du looks.
    std::ofstream(folder / "data.bin") << std::string(100 * 1024, 'x');
    const auto kibibytes = DiskReport::measureKB(folder.path().string(), 20);
    ASSERT_TRUE(kibibytes);
    // du counts allocated blocks and the folder itself, so 100 is a lower bound and not the exact
    // size.
    EXPECT_GE(*kibibytes, 100);
}

TEST(DiskReport, MeasuresTheCandidatesThatExistLargestFirst) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    const auto home = (folder / "home").string();
    EXPECT_TRUE(DiskReport::measure(5, SystemClock::shared(), home).empty());

    // Four paths give five entries, because creating Library/Caches/pip also creates
    // Library/Caches, a candidate of its own.
    for (const char* path : {"home/.Trash", "home/.npm/_cacache", "home/Library/Caches/pip", "home/.ollama/models"})
        std::filesystem::create_directories(folder / path);
    // Only the Trash outlasts the limit of 0.5 s used below.
    writeTool(folder / "tools", "/usr/bin/du",
              "case \"$2\" in\n"
              "  *Trash) exec sleep 5;;\n"
              "  *_cacache) printf '10\\t%s\\n' \"$2\";;\n"
              "  *models) printf '0\\t%s\\n' \"$2\";;\n"
              "  *) printf '300\\t%s\\n' \"$2\";;\n"
              "esac");
    const auto entries = DiskReport::measure(0.5, SystemClock::shared(), home);
    // Sizes are in bytes: 300 from du becomes 300 * 1024. A measured 0 still ranks above a folder
    // without a size, which comes last and says so in its note.
    const std::vector<DiskReport::Entry> expected{
        {home + "/Library/Caches", 300 * 1024, "app caches; mostly regenerated"},
        {home + "/Library/Caches/pip", 300 * 1024, "pip cache; `pip cache purge`"},
        {home + "/.npm/_cacache", 10 * 1024, "npm cache; `npm cache clean --force`"},
        {home + "/.ollama/models", 0, "Ollama models; `ollama rm <model>`"},
        {home + "/.Trash", std::nullopt, "Trash; emptying it is the owner's decision (size not measured in time)"},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(DiskReport::candidates().size(), 14u);
}

TEST(DiskReport, EntryCoding) {
    const DiskReport::Entry measured{"/a", 2048, "n"};
    const DiskReport::Entry unmeasured{"/b", std::nullopt, "m"};
    // A missing size leaves the key out, while decoding also takes an explicit null for it. The
    // note is required.
    EXPECT_EQ(NorvoStore::encoder().encode(unmeasured), std::optional<std::string>(R"({"note":"m","path":"\/b"})"));
    EXPECT_EQ(NorvoStore::decoder().decode<DiskReport::Entry>(*NorvoStore::encoder().encode(measured)), measured);
    EXPECT_EQ(NorvoStore::decoder().decode<DiskReport::Entry>(R"({"path":"/b","bytes":null,"note":"m"})"), unmeasured);
    EXPECT_FALSE(NorvoStore::decoder().decode<DiskReport::Entry>(R"({"path":"/b"})"));
}

}  // namespace
}  // namespace norvo
