/*
 * Pins down the edge cases of the basic functions for dates, numbers, text and files. Many tests
 * are tables of input and expected result. Dates and UUIDs are also checked as round trips, where
 * a text that was written must be accepted again. The file tests work in a temporary folder and
 * look at what is left on disk, because modes, leftover temporaries and sizes matter there as much
 * as the content.
 */
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace norvo {
namespace {

TEST(Date, ISO8601Form) {
    // The fraction is dropped, not rounded: .999 still shows second 09.
    EXPECT_EQ(Date::since1970(1772373909.999).iso8601(), "2026-03-01T14:05:09Z");
    EXPECT_EQ(Date::since1970(0).iso8601(), "1970-01-01T00:00:00Z");
    // Dropping the fraction goes towards the past, also before 1970: half a second before the
    // epoch belongs to second 59 of the day before, not to 00:00:00.
    EXPECT_EQ(Date::since1970(-0.5).iso8601(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Date::since2001(0).iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date::fromISO8601("2026-03-01T14:05:09Z"), Date::since1970(1772373909));
    // The offset is subtracted to get UTC: 16:05:09 at +02:00 is 14:05:09Z, the same moment as
    // above.
    EXPECT_EQ(Date::fromISO8601("2026-03-01T16:05:09+02:00"), Date::since1970(1772373909));
    // The accepted form is narrow: a zone is required, the day must exist in its month, "T"
    // separates date and time, hours end at 23, and neither fractions nor leading characters are
    // allowed.
    for (const char* bad : {"2026-03-01T14:05:09", "2026-02-30T00:00:00Z", "2026-03-01 14:05:09Z", "2026-03-01T24:00:00Z",
                            "2026-03-01T14:05:09.5Z", "", "x026-03-01T14:05:09Z"})
        EXPECT_FALSE(Date::fromISO8601(bad)) << bad;
}

TEST(Numbers, OneDecimalIsCPrintfOfTheExactValue) {
    // The stored binary value decides. 0.35 is held as slightly less than 0.35 and so gives 0.3.
    // 0.25 and -1.25 are held exactly, and such ties go to the even digit, giving 0.2 and -1.2.
    const std::pair<double, double> cases[] = {{16.0, 16}, {0.35, 0.3}, {0.25, 0.2}, {12.34, 12.3}, {-1.25, -1.2}, {2.96, 3.0}};
    for (const auto& [in, out] : cases) EXPECT_EQ(oneDecimal(in), out) << in;
    EXPECT_TRUE(std::isnan(oneDecimal(std::nan(""))));
}

TEST(Numbers, RoundingAndSafeTruncation) {
    EXPECT_EQ(roundHalfAway(2.5), 3);
    EXPECT_EQ(roundHalfAway(-2.5), -3);
    // 45.25 is an exact tie and goes away from zero; oneDecimal would give 45.2 here, so the two
    // functions cannot replace each other.
    EXPECT_EQ(roundOneDecimalHalfAway(45.25), 45.3);
    EXPECT_EQ(roundToInt64(-0.5), -1);
    const double inf = std::numeric_limits<double>::infinity();
    // Cuts towards zero, turns NaN into 0 and holds anything too large at the nearest end of the
    // range. A plain cast of such values would be undefined behaviour. 9.2e18 lies just below the
    // limit of about 9.223e18 and must come through unchanged.
    const struct {
        double in;
        int64_t out;
    } cases[] = {{1.9, 1}, {-1.9, -1}, {std::nan(""), 0}, {inf, INT64_MAX}, {-inf, INT64_MIN}, {1e30, INT64_MAX}, {9.2e18, 9200000000000000000}};
    for (const auto& c : cases) EXPECT_EQ(truncateToInt64(c.in), c.out) << c.in;
    // The same clamping for other widths: an unsigned result stops at 0, and 3e9 stops at the
    // largest 32-bit value.
    EXPECT_EQ(truncateToUInt64(-5), 0u);
    EXPECT_EQ(truncateToInt32(3e9), INT32_MAX);
    EXPECT_EQ(shortestText(12.0), "12");
    EXPECT_EQ(shortestText(0.1), "0.1");
}

TEST(Text, CharactersAreWhatAPersonSees) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
    EXPECT_EQ(characterCount(family), 1u);
    // The letter and its combining accent are two code points but one character.
    EXPECT_EQ(characterCount("e\u0301x"), 2u);
    EXPECT_EQ(characterCount(""), 0u);
    // The limit counts characters, so the joined family is kept whole and is never cut between its
    // parts.
    EXPECT_EQ(characterPrefix(family + "ab", 2), family + "a");
    EXPECT_EQ(characterPrefix("e\u0301x", 1), "e\u0301");
    // The result holds views into the temporary string, which lives until this comparison is
    // finished; views kept any longer would dangle.
    EXPECT_EQ(characters(family + "e\u0301x"), (std::vector<std::string_view>{family, "e\u0301", "x"}));
    EXPECT_TRUE(characters("").empty());
    // The ellipsis comes on top of the three characters kept, and a text of exactly the limit is
    // left alone.
    EXPECT_EQ(truncatedCharacters("abcdef", 3), "abc…");
    EXPECT_EQ(truncatedCharacters("abc", 3), "abc");
    EXPECT_EQ(lowercased("ÄBC.SSH"), "äbc.ssh");
}

TEST(Text, ReplacingOccurrences) {
    EXPECT_EQ(replacingOccurrences("open \"$1\"; open \"$1\"", "open \"$1\"", "true"), "true; true");
    // Matches are taken from the left and do not overlap: the first two letters become "b", and
    // the last "a" has no partner.
    EXPECT_EQ(replacingOccurrences("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replacingOccurrences("abc", "x", "y"), "abc");
    EXPECT_EQ(replacingOccurrences("abc", "", "y"), "abc");
    EXPECT_EQ(replacingOccurrences("", "a", "y"), "");
}

TEST(Text, JoinedPutsTheSeparatorBetweenEveryTwoParts) {
    EXPECT_EQ(joined({}, ", "), "");
    EXPECT_EQ(joined(std::vector<std::string>{"a"}, ", "), "a");
    // An empty part still gets its separators: the parts stay countable.
    EXPECT_EQ(joined(std::vector<std::string>{"", "b", ""}, ", "), ", b, ");
}

TEST(Text, TrimmedDropsOnlyTheGivenCharactersAtTheEnds) {
    EXPECT_EQ(trimmed(" \t a b \n", " \t\n"), "a b");
    // A vertical tab is not in the given set and stays, although asciiWhitespace in the next line
    // does contain it.
    EXPECT_EQ(trimmed("\va\v", " \t"), "\va\v");
    EXPECT_EQ(trimmed("\va\f", asciiWhitespace), "a");
    EXPECT_EQ(trimmed(" \t ", " \t"), "");
    EXPECT_EQ(trimmed("", " "), "");
    EXPECT_EQ(trimmed("x", " "), "x");
}

TEST(Text, CanonicalOrderIsCodePointsOfTheComposedForm) {
    // Both texts are compared in composed form, so an accented e equals e plus its accent. It then
    // sorts as U+00E9, after "f" and even after "z". The last pair tells code points from UTF-16
    // units: U+1F600 comes after U+FFFD, while its first surrogate, 0xD83D, would come before.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"a", "b", -1},       {"B", "a", -1},          {"abc", "ab", 1},
        {"", "", 0},          {"\u00e9", "e\u0301", 0}, {"e\u0301", "f", 1},
        {"\u00e9", "z", 1},   {"\u212b", "\u00c5", 0},  {"\U0001F600", "\uFFFD", 1},
    };
    for (const auto& [a, b, sign] : cases) {
        const int order = compareCanonically(a, b);
        // Only the sign is compared, so the function may return any positive or negative number.
        // The next line checks that swapping the arguments flips it.
        EXPECT_EQ((order > 0) - (order < 0), sign) << a << " " << b;
        EXPECT_EQ((compareCanonically(b, a) > 0) - (compareCanonically(b, a) < 0), -sign) << a << " " << b;
    }
}

// What a decoder accepts must write back as text it accepts again.
TEST(Date, TheTextFormHoldsYearsZeroToNineThousandNineHundredNinetyNine) {
    // The offset is applied before the year is judged. 23:59:59 at -00:01 is already in the year
    // 10000 in UTC and is refused, while 23:00:00 at -00:59 is 23:59:00 and fits. At the lower
    // end, the first hour of year 1 at +01:00 falls into year 0, which is still allowed.
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"9999-12-31T23:59:59Z", 253402300799},
        {"9999-12-31T23:59:59-00:01", std::nullopt},
        {"9999-12-31T23:00:00-00:59", 253402300740},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"0000-01-01T00:00:00+00:01", std::nullopt},
        {"0001-01-01T00:00:00+01:00", -62135600400},
    };
    for (const auto& c : cases) {
        const auto date = Date::fromISO8601(c.text);
        ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.text;
        // Both sides agree that there is no date, so there is nothing more to compare.
        if (!date) continue;
        EXPECT_EQ(date->secondsSince1970, *c.seconds) << c.text;
        EXPECT_EQ(Date::fromISO8601(date->iso8601()), date) << c.text;
    }

    // Values beyond the span never reach an integer conversion: they are written as its ends.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* text;
    } written[] = {{1e300, "9999-12-31T23:59:59Z"},   {-1e300, "0000-01-01T00:00:00Z"},
                   {inf, "9999-12-31T23:59:59Z"},     {-inf, "0000-01-01T00:00:00Z"},
                   {std::nan(""), "1970-01-01T00:00:00Z"}, {253402300799.75, "9999-12-31T23:59:59Z"}};
    for (const auto& w : written) EXPECT_EQ(Date::since1970(w.seconds).iso8601(), w.text) << w.seconds;
    // iso8601 would write this date as the end of the span, so its text would not read back as the
    // same date; isWritable tells the two situations apart.
    EXPECT_FALSE(Date::since1970(1e300).isWritable());
    EXPECT_TRUE(Date::distantPast().isWritable());
    EXPECT_EQ(Date::fromISO8601(Date::distantPast().iso8601()), Date::distantPast());
}

TEST(Date, DistantPastIsOlderThanAnyAge) {
    EXPECT_LT(Date::distantPast(), Date::since1970(-6e10));
    // 2001 began 978307200 seconds after 1970 did, so this is -62135769600 counted from 1970, well
    // before the -6e10 above.
    EXPECT_EQ(Date::distantPast().secondsSince2001(), -63114076800);
}

TEST(Text, UUIDIsUpperCaseCanonical) {
    const auto id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << id;
    EXPECT_NE(id, newUUID());
    EXPECT_EQ(canonicalUUID(id), id);
    // Lower-case input is accepted and brought to upper case, so two spellings of one id compare
    // equal.
    EXPECT_EQ(canonicalUUID("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The form with braces has the right length of 36, so counting characters is not enough. The
    // last entry gives its length of 37 explicitly: otherwise the string would end at the NUL and
    // be a valid id.
    const std::vector<std::string> bad{"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                                       "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5}",
                                       std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F\0", 37)};
    for (const std::string& text : bad) EXPECT_EQ(canonicalUUID(text), std::nullopt) << text;
}

TEST(Files, AtomicReplaceAndFolders) {
    testing::TempFolder temp;
    const auto folder = temp / "a/b/c";
    ASSERT_TRUE(makeFolders(folder));
    struct stat info {};
    ASSERT_EQ(::stat((temp / "a").c_str(), &info), 0);
    // Folders created on the way are private to the user as well, not just the last one.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto file = folder / "x.json";
    EXPECT_TRUE(writeFileAtomically(file, "one"));
    EXPECT_TRUE(writeFileAtomically(file, "two"));
    EXPECT_EQ(readFile(file), "two");
    // Writing does not create missing folders; makeFolders has to be called first.
    EXPECT_FALSE(writeFileAtomically(temp / "missing/x.json", "three"));
    EXPECT_FALSE(readFile(temp / "missing/x.json"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(Files, PathExistsFollowsLinks) {
    testing::TempFolder temp;
    ASSERT_TRUE(writeFileAtomically(temp / "file", "x"));
    std::filesystem::create_symlink(temp / "file", temp / "link");
    std::filesystem::create_symlink(temp / "missing", temp / "dangling");
    EXPECT_TRUE(pathExists(temp / "file"));
    EXPECT_TRUE(pathExists(temp / "link"));
    // The link itself exists, but it leads nowhere, and the target is what counts.
    EXPECT_FALSE(pathExists(temp / "dangling"));
    EXPECT_FALSE(pathExists(temp / "file" / "below"));  // ENOTDIR reads as missing
}

TEST(Files, OnlyRegularFilesOfBoundedSizeAreRead) {
    testing::TempFolder temp;
    ASSERT_EQ(::mkfifo((temp / "request.json").c_str(), 0600), 0);  // no writer: a blocking open would hang
    // Following this link leads to a device that never reports an end, so the kind of file has to
    // be checked before reading.
    std::filesystem::create_symlink("/dev/zero", temp / "zero.json");
    std::filesystem::create_directory(temp / "folder.json");
    const auto big = temp.write("big.json", "");
    std::filesystem::resize_file(big, maxFileBytes + 1);  // sparse: costs no disk
    for (const char* name : {"request.json", "zero.json", "folder.json", "big.json", "missing.json"})
        EXPECT_FALSE(readFile(temp / name)) << name;
    // The same file is readable once it is small, which shows that its size alone was the reason
    // for the refusal.
    std::filesystem::resize_file(big, 3);
    EXPECT_EQ(readFile(big), std::string(3, '\0'));
}

// Read into a string that is kept, each file takes the place of the one before, whole, in the
// room the larger left; the limits hold as for a read of its own; a failed read leaves nothing;
// a file whose size the system does not tell (as those of /proc) is read to its end all the same,
// also one that gives nothing at an offset but 0 (as those of /proc/sys).
TEST(Files, FilesReadOneAfterAnotherIntoKeptRoom) {
    testing::TempFolder temp;
    const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto atTheLimit = temp.write("limit.json", "");
    std::filesystem::resize_file(atTheLimit, maxFileBytes);
    const auto over = temp.write("over.json", "");
    std::filesystem::resize_file(over, maxFileBytes + 1);
    temp.write("small.json", "{\"a\":1}");
    std::filesystem::create_symlink("small.json", temp / "link.json");

    std::string content = "what was there";
    // A file of exactly maxFileBytes is still accepted; over.json, one byte larger, is not.
    ASSERT_TRUE(readFileIn(folder, "limit.json", content));
    EXPECT_EQ(content.size(), maxFileBytes);
    EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
    const auto room = content.capacity();
    ASSERT_TRUE(readFileIn(folder, "small.json", content));
    EXPECT_EQ(content, "{\"a\":1}");
    // The buffer must survive the smaller read, so that a long series of reads does not allocate
    // each time.
    EXPECT_EQ(content.capacity(), room);
    // link.json points to a readable file and still fails with ELOOP: readFileIn does not follow a
    // link in the last place of the name.
    for (const auto& [name, error] : {std::pair{"over.json", EFBIG}, {"link.json", ELOOP}, {"missing.json", ENOENT}}) {
        // Filled again for each case, so that the empty string below proves the failed read
        // cleared it.
        content = "what was there";
        const auto read = readFileIn(folder, name, content);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), error) << name;
        EXPECT_TRUE(content.empty()) << name;
        EXPECT_EQ(readFileIn(folder, name).error(), error) << name;
    }
    ::close(folder);

    const int proc = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    ASSERT_TRUE(readFileIn(proc, "status", content));
    EXPECT_TRUE(content.starts_with("Name:")) << content;
    // This entry stands further down, so finding it shows that the read went on past the first
    // lines.
    EXPECT_NE(content.find("\nVmHWM:"), std::string::npos) << content;
    ::close(proc);
    std::string whole;
    // Reads the value by another route for comparison. getline drops the newline, so it is put
    // back below.
    std::getline(std::ifstream("/proc/sys/kernel/pid_max"), whole);
    EXPECT_EQ(readFile("/proc/sys/kernel/pid_max"), whole + "\n");
}

TEST(Files, StaleTemporariesOfAFileGoAtItsNextWrite) {
    testing::TempFolder temp;
    // A temporary is named after its target: a dot, the target's name, another dot and six
    // characters. The next write of x.json recognises its own leftovers by this.
    const auto stale = temp.write(".x.json.Ab3dE9", "left by a killed writer");
    const auto fresh = temp.write(".x.json.Zz0000", "a writer at work right now");
    const auto other = temp.write(".y.json.Ab3dE9", "another file's");
    // Age separates a leftover from a writer still at work: five minutes is old enough to be
    // removed, while the fresh file must stay. The one for y.json is just as old but belongs to
    // another target and is not touched.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    std::filesystem::last_write_time(stale, old);
    std::filesystem::last_write_time(other, old);
    ASSERT_TRUE(writeFileAtomically(temp / "x.json", "new"));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(readFile(temp / "x.json"), "new");
}

TEST(Files, NamesUpToTheLimitAreWritten) {
    testing::TempFolder temp;
    // The usual temporary name adds 8 characters. With 243 that makes 251, which still fits the
    // limit of 255; with 250 it would be 258, so the temporary cannot carry the whole name there.
    for (const std::size_t length : {std::size_t{243}, std::size_t{250}, std::size_t{255}}) {
        const auto file = temp / std::string(length, 'n');
        EXPECT_TRUE(writeFileAtomically(file, "x")) << length;
        EXPECT_EQ(readFile(file), "x") << length;
        std::filesystem::remove(file);
    }
    EXPECT_FALSE(writeFileAtomically(temp / std::string(256, 'n'), "x"));
    // Holds only because the loop removes its files; it shows that neither the writes nor the
    // refused name left a temporary behind.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(Files, NewFilesFollowTheUmask) {
    // Runs in a child because the umask belongs to the whole process and would otherwise affect
    // the other tests.
    EXPECT_EQ(testing::inChildProcess([] {
                  ::umask(027);
                  testing::TempFolder temp;
                  struct stat info {};
                  // Without a mode, 0666 less the umask 027 gives 0640. The second file asks for
                  // 0600 and gets exactly that, since this umask takes nothing from it.
                  return writeFileAtomically(temp / "a", "x") && ::stat((temp / "a").c_str(), &info) == 0 &&
                         (info.st_mode & 0777) == 0640 && writeFileAtomically(temp / "b", "x", 0600) &&
                         ::stat((temp / "b").c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
              }),
              0);
}

}  // namespace
}  // namespace norvo
