/*
 * Follows a project snapshot from a list of paths to what has to be sent. select splits the listed
 * paths into files and skipped ones, and manifest reads size, mode and digest from disk. need and
 * removed compare two manifests, limitsExceeded judges one, and the last test fixes the JSON form
 * of an entry. Link targets reach select through a function, so its tests touch no disk, whereas
 * the manifest tests build real files, links, pipes and sockets in a temporary folder.
 */
#include "NorvoCore/Workload/ProjectSnapshot.hpp"

#include "NorvoCore/Foundation/SHA256.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using Snapshot::ManifestEntry;
using testing::TempFolder;
using Paths = std::vector<std::string>;

// The SHA-256 of no bytes at all, as expected for an empty file.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Plays the part of reading links from disk: a path in the map is a link to its target, and any
// other path is no link. The map is moved into the function, which therefore stays usable after
// the argument is gone.
Snapshot::LinkTarget links(std::map<std::string, std::string> targets) {
    return [targets = std::move(targets)](const std::string& path) -> std::optional<std::string> {
        const auto found = targets.find(path);
        if (found == targets.end()) return std::nullopt;
        return found->second;
    };
}

TEST(ProjectSnapshotTest, SelectRefusesUnsafeAndUnsentPathsInOrder) {
    // The explicit length keeps the NUL and the b after it; without it the string would end at
    // "a".
    const std::string withNul("a\0b", 3);
    // Folder names are compared as whole components and by case. .git is refused but .github is
    // not, and build is refused only as the first component, so lib/build/keep.c and Build/ok.c
    // pass.
    const Paths listed{"src/notes.txt",  ".git/config",        "node_modules/x/y.js", "build/out.o",
                       "lib/build/keep.c", "/etc/passwd",     "a/../b",              "",
                       "a//b",           "cfg/key.pem",        "deploy/.ssh/config",  "app/DerivedData/x",
                       "x/.venv",        "Sources/.build/y",   "build",               "Build/ok.c",
                       "..",             withNul,              "src/.github/ci.yml",  "./b"};
    const auto selection = Snapshot::select("/work/proj", listed, links({}));
    // Accepted paths keep their order and their spelling: a//b and ./b are not tidied up.
    EXPECT_EQ(selection.files, (Paths{"src/notes.txt", "lib/build/keep.c", "a//b", "Build/ok.c",
                                      "src/.github/ci.yml", "./b"}));
    EXPECT_EQ(selection.skipped, (Paths{".git/config", "node_modules/x/y.js", "build/out.o", "/etc/passwd", "a/../b",
                                        "", "cfg/key.pem", "deploy/.ssh/config", "app/DerivedData/x", "x/.venv",
                                        "Sources/.build/y", "build", "..", withNul}));

    // Links are looked up only for listed paths, so a target for an unlisted one adds nothing.
    const auto none = Snapshot::select("/work/proj", {}, links({{"a", "/etc"}}));
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(none.skipped.empty());
}

TEST(ProjectSnapshotTest, ValidRelativePaths) {
    // Only a component that is exactly ".." is refused; "...", "..b" and "..a" are ordinary names.
    for (const char* path : {"a", "a//b", "a/./b", "a/", "...", "a/..b", "..a/b"})
        EXPECT_TRUE(Snapshot::validRelativePath(path)) << path;
    // Paths such as a/../b are refused although they would end inside the root. The rule looks at
    // the components and resolves nothing.
    for (const char* path : {"", "/a", "..", "a/..", "../a", "a/../b", "a//../b"})
        EXPECT_FALSE(Snapshot::validRelativePath(path)) << path;
    EXPECT_FALSE(Snapshot::validRelativePath(std::string("a\0", 2)));
}

TEST(ProjectSnapshotTest, LinksMustStayUnderTheRoot) {
    // A relative target starts from the folder that holds the link. From docs, ../README.md gives
    // /work/proj/README.md, which is inside, while ../../proj2/a gives /work/proj2/a. That shares
    // its first characters with the root, so the comparison has to end at a slash.
    const auto targets = links({
        {"docs/latest", "guide.md"},              // beside the link
        {"docs/readme", "../README.md"},          // up one, still inside
        {"docs/out", "../../outside"},            // leaves the root
        {"docs/root", ".."},                      // the root itself
        {"top", "."},                             // the root itself
        {"abs", "/work/proj/src/x.c"},            // absolute, inside
        {"absRoot", "/work/proj/"},               // absolute, the root
        {"sibling", "/work/project2/x"},          // a sibling whose name starts with the root's
        {"docs/sibling", "../../proj2/a"},        // the same, relative
        {"etc", "/etc/passwd"},                   // absolute, outside
        {"deep", "src//gen/./../gen/"},           // untidy, inside
        {"docs/loop", "../../proj/src"},          // out and back in
    });
    Paths listed;
    for (const char* path : {"docs/latest", "docs/readme", "docs/out", "docs/root", "top", "abs", "absRoot", "sibling",
                             "docs/sibling", "etc", "deep", "docs/loop", "plain.txt"})
        listed.emplace_back(path);
    // Three spellings of one root. The absolute targets are written with /work/proj, so the root
    // has to be normalised before the two are compared.
    for (const char* root : {"/work/proj", "/work/./proj/", "/work//lib/../proj"}) {
        const auto selection = Snapshot::select(root, listed, targets);
        EXPECT_EQ(selection.files, (Paths{"docs/latest", "docs/readme", "docs/root", "top", "abs", "absRoot", "deep",
                                          "docs/loop", "plain.txt"}))
            << root;
        EXPECT_EQ(selection.skipped, (Paths{"docs/out", "sibling", "docs/sibling", "etc"})) << root;
    }
}

// Gives each test a project folder "proj" inside its own temporary folder, leaving room beside it
// for files that lie outside the project.
class ManifestTest : public ::testing::Test {
protected:
    ManifestTest() : root(temp / "proj") { fs::create_directories(root); }

    // The mode is set with chmod after writing, so the umask of the test run cannot change it.
    // Paths are relative to the project folder.
    std::string write(const std::string& path, const std::string& content, unsigned mode = 0644) const {
        const auto file = temp.write("proj/" + path, content);
        ::chmod(file.c_str(), mode);
        return path;
    }
    // The target is stored as given and need not exist, which the dangling link relies on.
    void link(const std::string& path, const std::string& target) const {
        fs::create_directories((root / path).parent_path());
        fs::create_symlink(target, root / path);
    }

    // Has to stay above root: members are initialised in this order, and root is built from temp.
    TempFolder temp;
    fs::path root;
};

TEST_F(ManifestTest, EntriesOfFilesAndLinks) {
    write("a.txt", "hello");
    write("empty", "");
    write("sub/tool.sh", "#!/bin/sh\n", 0750);
    link("l", "a.txt");
    link("sub/dangling", "../gone/nowhere");
    // The odd size leaves a partial block at the end for any even block size. The contents repeat
    // every 251 bytes, so blocks of a power of two differ, and a lost or swapped one would change
    // the digest.
    std::string big(3 * 1048576 + 7, '\0');
    for (std::size_t index = 0; index < big.size(); ++index) big[index] = static_cast<char>(index * 31 % 251);
    write("big.bin", big);

    const auto entries = Snapshot::manifest(root.string(), {"l", "a.txt", "empty", "sub/tool.sh", "sub/dangling",
                                                            "big.bin"});
    ASSERT_TRUE(entries) << entries.error();
    // A link is described by its target text: "a.txt" has 5 bytes, and the digest is of that text,
    // not of the file. Its mode is 41453, octal 0120755, with fixed permission bits; 420 is octal
    // 0644. The dangling link works because nothing follows it.
    EXPECT_EQ(*entries, (std::vector<ManifestEntry>{
                            {"l", 5, 41453, Snapshot::sha256Hex("a.txt")},
                            {"a.txt", 5, 420, Snapshot::sha256Hex("hello")},
                            {"empty", 0, 420, emptyDigest},
                            {"sub/tool.sh", 10, 0750, Snapshot::sha256Hex("#!/bin/sh\n")},
                            {"sub/dangling", 15, 41453, Snapshot::sha256Hex("../gone/nowhere")},
                            {"big.bin", static_cast<int64_t>(big.size()), 420, Snapshot::sha256Hex(big)},
                        }));
    EXPECT_TRUE(Snapshot::isLink(entries->at(0)));
    EXPECT_FALSE(Snapshot::isLink(entries->at(1)));
    // The mode here is 0xB000, which contains every bit of the link type 0xA000. Testing those
    // bits alone would accept it, so all four type bits have to be compared.
    EXPECT_FALSE(Snapshot::isLink({"x", 0, 0xA000 | 0x1000, ""}));  // other type bits
    EXPECT_EQ(Snapshot::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto none = Snapshot::manifest(root.string(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(ManifestTest, FirstFileErrorFailsTheWhole) {
    write("a.txt", "hello");
    // Written and then removed, like a file that disappears after it was listed.
    write("gone.txt", "soon gone");
    fs::remove(root / "gone.txt");
    fs::create_directories(root / "folder");
    // Two cases put a readable file first, to show that no partial manifest is returned. The
    // message is the listed path followed by the system's error text.
    const std::vector<std::pair<Paths, std::string>> cases{
        {{"a.txt", "gone.txt"}, "gone.txt: No such file or directory"},
        {{"a.txt", "folder"}, "folder: Is a directory"},
        {{"missing/a.txt"}, "missing/a.txt: No such file or directory"},
        {{"a.txt/x"}, "a.txt/x: Not a directory"},
    };
    for (const auto& [files, error] : cases) {
        const auto entries = Snapshot::manifest(root.string(), files);
        ASSERT_FALSE(entries) << error;
        EXPECT_EQ(entries.error(), error);
    }
    // A root that does not exist is an error too, not an empty manifest.
    EXPECT_FALSE(Snapshot::manifest((temp / "nowhere").string(), {"a.txt"}));
}

TEST_F(ManifestTest, PipesSocketsAndDevicesFailAtOnce) {
    write("a.txt", "hello");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);  // no writer: a blocking open would hang
    const std::string socketPath = (root / "sock").string();
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly shorter, because the address needs a NUL after the path. The copy below adds none
    // and relies on the zeros the structure was initialised with.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    link("to-pipe", "pipe");  // described, not followed

    // The special file stands last in one list and first in the other, so its position does not
    // matter.
    for (const auto& [files, error] : std::vector<std::pair<Paths, std::string>>{
             {{"a.txt", "pipe"}, "pipe: not a regular file"},
             {{"sock", "a.txt"}, "sock: not a regular file"},
         }) {
        const auto entries = Snapshot::manifest(root.string(), files);
        ASSERT_FALSE(entries) << error;
        EXPECT_EQ(entries.error(), error);
    }
    // The pipe that fails when listed directly is fine behind a link, since only the link's own
    // text is read.
    const auto linked = Snapshot::manifest(root.string(), {"to-pipe"});
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(Snapshot::isLink(linked->front()));
    // A device node needs privileges to make: the system's own null device stands in.
    const auto device = Snapshot::manifest("/dev", {"null"});
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "null: not a regular file");
    ::close(socket);
}

TEST_F(ManifestTest, PathsThatLeaveTheRootFailIt) {
    // Both folders lie beside the project, not in it.
    temp.write("outside/key.pem", "secret");
    temp.write("proj2/x", "sibling");
    write("src/main.c", "int main;");
    link("cfg", "../outside");                               // a folder outside
    link("cfgAbs", (temp / "outside").string());             // the same, absolute
    link("sib", "../proj2");                                 // a sibling starting with the root's name
    link("up", "..");                                        // the root's parent
    link("alias", "src");                                    // a folder inside
    link("aliasAbs", (root / "src").string());               // the same, absolute
    link("deep/again", "../alias");                          // a link to a link inside
    // These paths look harmless as text, and only the links on the way lead out. The check
    // therefore has to resolve the folder that holds the file: up/outside becomes the outside
    // folder next to proj.
    for (const char* path : {"cfg/key.pem", "cfgAbs/key.pem", "sib/x", "up/outside/key.pem"}) {
        const auto entries = Snapshot::manifest(root.string(), {"src/main.c", path});
        ASSERT_FALSE(entries) << path;
        EXPECT_EQ(entries.error(), std::string(path) + " leads outside the project folder");
    }
    // Here the spelling alone is enough to refuse the path, hence a different message from the one
    // for links.
    for (const char* path : {"../outside/key.pem", "src/../../outside/key.pem", "/etc/hostname"}) {
        const auto entries = Snapshot::manifest(root.string(), {path});
        ASSERT_FALSE(entries) << path;
        EXPECT_EQ(entries.error(), std::string(path) + " is not a relative path inside the project folder");
    }
    // Out and back in again ends inside: the real folder counts.
    const auto inside = Snapshot::manifest(root.string(), {"alias/main.c", "aliasAbs/main.c", "deep/again/main.c",
                                                           "up/proj/src/main.c"});
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->size(), 4u);
    // The digest shows that each route really read src/main.c.
    for (const auto& entry : *inside) EXPECT_EQ(entry.sha256, Snapshot::sha256Hex("int main;"));

    // The root reached through a link of its own is fine.
    fs::create_symlink(root, temp / "projLink");
    // The real folders lie under proj and not under projLink, so the root has to be resolved as
    // well before they are compared.
    const auto linkedRoot = Snapshot::manifest((temp / "projLink").string(), {"alias/main.c", "src/main.c"});
    ASSERT_TRUE(linkedRoot) << linkedRoot.error();
    // A linked root does not loosen the rule: cfg still leads outside.
    EXPECT_FALSE(Snapshot::manifest((temp / "projLink").string(), {"cfg/key.pem"}));
}

TEST(ProjectSnapshotTest, NeedAndRemoved) {
    // Two paths occur twice on purpose. The later "twice" has the same size and digest as the
    // fresh entry, the earlier one does not.
    const std::vector<ManifestEntry> old{
        {"same", 1, 420, "aa"},  {"mode", 1, 420, "bb"}, {"digest", 2, 420, "cc"},
        {"size", 3, 420, "dd"},  {"gone", 4, 420, "ee"}, {"twice", 5, 420, "ff"},
        {"gone", 4, 420, "ee"},  {"twice", 6, 420, "gg"},
    };
    const std::vector<ManifestEntry> fresh{
        {"new", 1, 420, "00"},   {"same", 1, 420, "aa"}, {"mode", 1, 493, "bb"},
        {"digest", 2, 420, "c1"}, {"size", 4, 420, "dd"}, {"twice", 6, 420, "gg"},
    };
    // A file has to be sent when its path is new or its size or digest differs. A change of mode
    // alone, 420 to 493, sends nothing. The result follows the order of the fresh list.
    EXPECT_EQ(Snapshot::need(fresh, old), (Paths{"new", "digest", "size"}));  // the later "twice" counts
    // Each old entry without a fresh counterpart is reported, so a duplicate path appears twice.
    EXPECT_EQ(Snapshot::removed(fresh, old), (Paths{"gone", "gone"}));
    // With no earlier manifest every file is needed.
    EXPECT_EQ(Snapshot::need(fresh, {}).size(), fresh.size());
    EXPECT_TRUE(Snapshot::removed(fresh, fresh).empty());
}

TEST(ProjectSnapshotTest, Limits) {
    // All entries share one path; the limits count entries and add sizes without looking for
    // duplicates.
    const auto files = [](std::size_t count, int64_t size) {
        return std::vector<ManifestEntry>(count, ManifestEntry{"f", size, 420, emptyDigest});
    };
    // Exactly 20000 files are allowed, one more is not.
    EXPECT_EQ(Snapshot::limitsExceeded(files(20000, 0)), std::nullopt);
    EXPECT_EQ(Snapshot::limitsExceeded(files(20001, 0)), "the snapshot has 20001 files (limit 20000)");
    // A megabyte is 1,000,000 bytes here, and a file of exactly 500 MB still passes.
    EXPECT_EQ(Snapshot::limitsExceeded({{"big", 500000000, 420, ""}}), std::nullopt);
    // The first file that is too large is named, not c, which is larger. The total is over the
    // limit as well, but the message about the single file takes precedence.
    EXPECT_EQ(Snapshot::limitsExceeded({{"a", 1, 420, ""}, {"big", 500000001, 420, ""}, {"c", 600000000, 420, ""}}),
              "big is over the snapshot limit (500 MB)");
    EXPECT_EQ(Snapshot::limitsExceeded({{"a", 250000000, 420, ""}, {"b", 250000000, 420, ""}}), std::nullopt);
    // Neither file is too large alone; their sum is over by one byte.
    EXPECT_EQ(Snapshot::limitsExceeded({{"a", 250000000, 420, ""}, {"b", 250000001, 420, ""}}),
              "the snapshot is over 500 MB (the limit)");
    EXPECT_EQ(Snapshot::limitsExceeded(files(2, 300000000)), "the snapshot is over 500 MB (the limit)");
    // Sizes that cannot be added in 64 bits count as over, without overflow.
    EXPECT_EQ(Snapshot::limitsExceeded({{"a", -1, 420, ""}, {"b", INT64_MIN, 420, ""}}),
              "the snapshot is over 500 MB (the limit)");
}

TEST(ProjectSnapshotTest, EntryJSON) {
    const Coder coder;
    const ManifestEntry entry{"docs/latest", 5, 41453, Snapshot::sha256Hex("a.txt")};
    const auto text = coder.encode(entry);
    ASSERT_TRUE(text);
    // Keys come in alphabetical order and the slash is escaped, so the same entry gives the same
    // text each time.
    EXPECT_EQ(*text, R"({"mode":41453,"path":"docs\/latest","sha256":")" + entry.sha256 + R"(","size":5})");
    EXPECT_EQ(coder.decode<ManifestEntry>(*text), entry);
    // A missing mode makes the whole entry undecodable; no default is filled in.
    EXPECT_EQ(coder.decode<ManifestEntry>(R"({"path":"a","size":1,"sha256":"x"})"), std::nullopt);
    // 70000 is more than 16 bits can hold (65535). Decoding gives nothing instead of a wrapped
    // value of 4464.
    EXPECT_EQ(coder.decode<ManifestEntry>(R"({"path":"a","size":1,"mode":70000,"sha256":"x"})"), std::nullopt);
}

}  // namespace
}  // namespace norvo
