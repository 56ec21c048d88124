// The move preview: candidates, target disks and the folders moved already.
#include "NorvoCore/Cleanup/RelocationCandidates.hpp"
#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "tests/Snapshot/CompactFixture.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvo {
namespace {

using testing::GiB;
using testing::TempFolder;

// Checks the JSON preview of folders that could move to another disk, of the disks themselves and
// of folders moved earlier. The fixture gives Compact::movePreview two callbacks that return
// prepared candidates and disks, while the moved records come from a file in a temporary folder,
// found through an environment variable. The candidate callback also stores the home and timeout
// it was called with, so a test can check them after the preview is built.
const std::string previewNote =
    "Nothing was moved. Show this to the owner, then ask with suggest_move; the owner picks the disk and confirms in "
    "Kestu Velsar.";

class CompactMove : public ::testing::Test {
protected:
    // The variable must be set before the preview is built, because that is how the records file
    // is found. setenv copies the text, so the temporary path string may end with this line.
    void SetUp() override { ::setenv("KESTU_RELOCATIONS_FILE", (folder.path() / "moved.json").c_str(), 1); }
    // The environment belongs to the whole process, so a variable left behind would point later
    // tests at this test's file.
    void TearDown() override { ::unsetenv("KESTU_RELOCATIONS_FILE"); }

    Json preview(std::vector<Relocation::Candidate> found, std::vector<Relocation::Disk> targets) {
        // The callbacks capture the parameters by reference, so they hold good only while this
        // call runs.
        return Compact::movePreview(
            [&](const std::string& home, double timeout) {
                askedHome = home;
                askedTimeout = timeout;
                return found;
            },
            [&] { return targets; }, "/home/owner", folder.path() / "store");
    }

    TempFolder folder;
    std::string askedHome;
    double askedTimeout = 0;
};

TEST_F(CompactMove, EmptyWithoutFileCandidatesOrDisks) {
    const Json expected = {
        {"items", Json::array()}, {"disks", Json::array()}, {"moved", Json::array()}, {"note", previewNote}};
    // No records file exists yet, and that gives an empty moved list, not an error. The three
    // lists and the note are present even with nothing to show.
    EXPECT_EQ(preview({}, {}), expected);
    EXPECT_EQ(askedHome, "/home/owner");
    // The helper passes no timeout, so the 60 is the value movePreview itself hands to the
    // candidate search.
    EXPECT_EQ(askedTimeout, 60);

    // A file that cannot be decoded counts as no records.
    folder.write("moved.json", "[{\"id\": 1}]");
    EXPECT_EQ(preview({}, {}), expected);
}

TEST_F(CompactMove, MovedRecordsTellWhetherTheirDiskIsConnected) {
    // Makes the first record's destination exist, which is what counts as a connected disk. The
    // second record points below /nonexistent and must come out as not connected.
    std::filesystem::create_directories(folder.path() / "disk/Caches");
    const std::string present = (folder.path() / "disk/Caches").string();
    // The text is put together from pieces because the temporary folder's path is known only at
    // run time.
    folder.write("moved.json", R"([
        {"id": "caches", "title": "Caches", "source": "/home/owner/Library/Caches", "destination": ")" + present +
                                   R"(", "volumeName": "Backup", "bytes": 1610612736, "date": "2026-12-01T00:00:00Z",
         "regrows": true, "fallback": false},
        {"id": "movies", "title": "Movies", "source": "/home/owner/Movies", "destination": "/nonexistent/disk/Movies",
         "volumeName": "Away", "bytes": 2147483648, "date": "2026-12-02T00:00:00Z", "regrows": false, "fallback": true}
    ])");
    const Json got = preview({}, {});
    // The fallback flag becomes temporary_folder_on_mac, and 2147483648 bytes become 2. The
    // destination and the regrows flag are read from the file but do not appear in the entry.
    const Json expected = Json::array(
        {{{"id", "caches"},
          {"title", "Caches"},
          {"path", "/home/owner/Library/Caches"},
          {"disk", "Backup"},
          {"gb", 1.5},
          {"disk_connected", true},
          {"temporary_folder_on_mac", false}},
         {{"id", "movies"},
          {"title", "Movies"},
          {"path", "/home/owner/Movies"},
          {"disk", "Away"},
          {"gb", 2},
          {"disk_connected", false},
          {"temporary_folder_on_mac", true}}});
    EXPECT_EQ(got["moved"], expected);
}

TEST_F(CompactMove, CandidatesAndDisks) {
    // The flag after the size picks the without_disk text: true promises a cache that builds
    // again, false says the folder is unavailable. The second candidate has no size, so its gb key
    // is left out, not set to null, and its reason appears as blocked.
    const std::vector<Relocation::Candidate> found = {
        {"xcode", "Xcode data", "/home/owner/Library/Developer", 3 * GiB / 2, true, std::nullopt},
        {"photos", "Photos", "/home/owner/Pictures", std::nullopt, false, "the library is open"}};
    // The second byte count is the free space, 5 * GiB / 2 giving 2.5; the total before it is not
    // part of the entry. A reason in the last field becomes cannot_use, and without one that key
    // is absent.
    const std::vector<Relocation::Disk> targets = {
        {"/media/usb", "USB", 100 * GiB, 5 * GiB / 2, "ext4", true, std::nullopt},
        {"/media/stick", "Stick", 8 * GiB, GiB, "vfat", false, "loses permissions and links"}};
    const Json got = preview(found, targets);
    EXPECT_EQ(got["items"], Json::array({{{"id", "xcode"},
                                          {"title", "Xcode data"},
                                          {"path", "/home/owner/Library/Developer"},
                                          {"without_disk", "an empty folder on the Mac: the cache builds again"},
                                          {"gb", 1.5}},
                                         {{"id", "photos"},
                                          {"title", "Photos"},
                                          {"path", "/home/owner/Pictures"},
                                          {"without_disk", "unavailable until the disk is connected"},
                                          {"blocked", "the library is open"}}}));
    EXPECT_EQ(got["disks"], Json::array({{{"name", "USB"},
                                          {"path", "/media/usb"},
                                          {"free_gb", 2.5},
                                          {"format", "ext4"},
                                          {"encrypted", true}},
                                         {{"name", "Stick"},
                                          {"path", "/media/stick"},
                                          {"free_gb", 1},
                                          {"format", "vfat"},
                                          {"encrypted", false},
                                          {"cannot_use", "loses permissions and links"}}}));
    EXPECT_EQ(got["note"], previewNote);
}

}  // namespace
}  // namespace norvo
