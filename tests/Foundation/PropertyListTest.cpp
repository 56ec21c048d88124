// Property lists in their XML and binary forms, well-formed and damaged.
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace norvo {
namespace {

using testing::TempFolder;

// Hands whole documents to PropertyList::parse as strings and compares the result with a Json
// value, or expects no value at all for damaged input. XML documents are written out as text,
// while binary ones are assembled by the Binary class: add stores an object and returns its index,
// and finish appends the offset table and the trailer. References are plain indexes, so an object
// may name one that is added after it, or one that never is. Where a document must come from disk,
// a temporary folder holds it and PropertyList::dictionary reads it.
TEST(PropertyList, ReadsTheXMLForm) {
    const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key>
    <string>com.example.App</string>
    <key>Count</key>   <integer> -12 </integer>
    <key>Big</key>     <integer>18446744073709551615</integer>
    <key>Ratio</key>   <real>2.5</real>
    <key>On</key>      <true/>
    <key>Off</key>     <false/>
    <key>Empty</key>   <string></string>
    <key>When</key>    <date>2024-01-02T03:04:05Z</date>
    <key>Blob</key>    <data>AAEC</data>
    <key>List</key>    <array><string>a &amp; b</string><dict/></array>
</dict>
</plist>)";
    const auto value = PropertyList::parse(text);
    ASSERT_TRUE(value);
    // Covers the values that convert in an unobvious way: blanks around -12 are ignored,
    // 18446744073709551615 is 2^64 - 1 and so needs an unsigned integer, dates stay text, and data
    // keeps its key but becomes null.
    const Json expected = {{"CFBundleIdentifier", "com.example.App"},
                           {"Count", -12},
                           {"Big", 18446744073709551615ull},
                           {"Ratio", 2.5},
                           {"On", true},
                           {"Off", false},
                           {"Empty", ""},
                           {"When", "2024-01-02T03:04:05Z"},
                           {"Blob", nullptr},
                           {"List", Json::array({"a & b", Json::object()})}};
    EXPECT_EQ(*value, expected);
}

TEST(PropertyList, RejectsDamagedXML) {
    // Each text has one thing wrong, so no case can pass because of another's damage. The last two
    // hold no value at all: an empty plist element and no text.
    for (const char* text : {
             "<plist><dict><key>a</key><string>x</string>",            // unclosed
             "<plist><dict><key>a</key></dict></plist>",                // a key without a value
             "<plist><dict><string>x</string></dict></plist>",          // a value without a key
             "<plist><integer>1.5</integer></plist>",                   // not an integer
             "<plist><real>fast</real></plist>",
             "<plist><date>yesterday</date></plist>",
             "<plist><unknown/></plist>",
             "<plist/>",
             "",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PropertyList::parse(text));
    }
}

TEST(PropertyList, NeverReadsExternalEntities) {
    TempFolder folder;
    const auto secret = folder.write("secret.txt", "SECRET");
    // The entity names a file that exists and has known contents, so a missing file cannot be the
    // reason why its text stays out of the value.
    const std::string text = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" + secret.string() +
                             "\">]><plist><dict><key>CFBundleIdentifier</key><string>a&x;b</string></dict></plist>";
    const auto value = PropertyList::parse(text);
    // Two outcomes pass: the document is refused, or it is read without the file's contents. Only
    // SECRET turning up in the string fails.
    if (value) {
        EXPECT_EQ((*value)["CFBundleIdentifier"].get<std::string>().find("SECRET"), std::string::npos);
    }
}

// A binary property list put together object by object, with one-byte offsets and
// references.
class Binary {
public:
    // The offset is taken before the bytes are appended and counts the eight header bytes, so the
    // first object lies at 8. The returned index is what refs expects.
    std::size_t add(const std::string& object) {
        offsets_.push_back(bytes_.size());
        bytes_ += object;
        return offsets_.size() - 1;
    }
    static std::string ascii(const std::string& text) {
        // The marker's low half holds lengths up to 14; 15 announces that the length follows as a
        // one-byte integer. "x" becomes 51 78, and the 18 characters of CFBundleIdentifier begin
        // with 5F 10 12.
        if (text.size() < 15) return std::string(1, static_cast<char>(0x50 | text.size())) + text;
        return std::string("\x5F\x10", 2) + static_cast<char>(text.size()) + text;
    }
    // The length counts 16-bit units, not characters, so a surrogate pair adds two. It goes
    // straight into the marker's low half, which limits the text to 14 units, written high byte
    // first.
    static std::string utf16(const std::vector<uint16_t>& units) {
        std::string object(1, static_cast<char>(0x60 | units.size()));
        for (const uint16_t unit : units) {
            object += static_cast<char>(unit >> 8);
            object += static_cast<char>(unit & 0xFF);
        }
        return object;
    }
    // Copies the bits of the double and writes them from the highest byte down, whatever the
    // machine's own order: 1.5 becomes 23 3F F8 and six zero bytes.
    static std::string real(double value) {
        uint64_t raw = 0;
        std::memcpy(&raw, &value, 8);
        std::string object("\x23", 1);
        for (int shift = 56; shift >= 0; shift -= 8) object += static_cast<char>((raw >> shift) & 0xFF);
        return object;
    }
    // The caller puts the count into the marker's low half, and it is not checked against the
    // list. A dictionary lists all its keys before its values, so D4 takes eight references for
    // four pairs.
    static std::string refs(char marker, const std::vector<std::size_t>& list) {
        std::string object(1, static_cast<char>(marker));
        for (const std::size_t ref : list) object += static_cast<char>(ref);
        return object;
    }
    // Works on a copy of the bytes, so one Binary can give several files. Both parameters exist to
    // write a false trailer: top names the root object, and a count other than 0 replaces the true
    // number of objects.
    std::string finish(std::size_t top = 0, std::size_t count = 0) const {
        std::string data = bytes_;
        const std::size_t table = data.size();
        // One byte per offset: an object that begins past 255 cannot be addressed, so the lists
        // built here have to stay small.
        for (const std::size_t offset : offsets_) data += static_cast<char>(offset);
        // The trailer has a fixed length of 32 bytes: six zeros, the two sizes, then three
        // eight-byte numbers with the highest byte first.
        std::string trailer(6, '\0');
        trailer += '\x01';  // offset size
        trailer += '\x01';  // reference size
        const auto number = [&trailer](uint64_t value) {
            for (int shift = 56; shift >= 0; shift -= 8) trailer += static_cast<char>((value >> shift) & 0xFF);
        };
        number(count ? count : offsets_.size());
        number(top);
        number(table);
        return data + trailer;
    }

private:
    std::string bytes_ = "bplist00";
    std::vector<std::size_t> offsets_;
};

TEST(PropertyList, ReadsTheBinaryForm) {
    Binary list;
    // References 1 to 4 are the keys and 5, 6, 7 and 10 their values in the same order, so "name"
    // pairs with object 10, the UTF-16 text. Object 7 is the array of 8, 9 and 11. Adding an
    // object in between would shift these numbers.
    list.add(Binary::refs('\xD4', {1, 2, 3, 4, 5, 6, 7, 10}));
    list.add(Binary::ascii("CFBundleIdentifier"));
    list.add(Binary::ascii("n"));
    list.add(Binary::ascii("list"));
    list.add(Binary::ascii("name"));
    list.add(Binary::ascii("com.example.bin"));
    list.add(std::string("\x10\x05", 2));
    list.add(Binary::refs('\xA3', {8, 9, 11}));
    list.add("\x09");
    list.add(Binary::real(1.5));
    // D83D DE00 is a surrogate pair for the single character U+1F600, which must come out as the
    // four UTF-8 bytes F0 9F 98 80 and not as two characters.
    list.add(Binary::utf16({'Z', 'o', 0x00EB, 0xD83D, 0xDE00}));
    list.add(std::string("\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9));  // -1 in eight bytes

    const auto value = PropertyList::parse(list.finish());
    ASSERT_TRUE(value);
    const Json expected = {{"CFBundleIdentifier", "com.example.bin"},
                           {"n", 5},
                           {"list", Json::array({true, 1.5, -1})},
                           {"name", "Zo\xC3\xAB\xF0\x9F\x98\x80"}};
    EXPECT_EQ(*value, expected);

    TempFolder folder;
    const auto file = folder.write("Info.plist", list.finish());
    const auto dictionary = PropertyList::dictionary(file);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ((*dictionary)["CFBundleIdentifier"], "com.example.bin");
}

TEST(PropertyList, RejectsDamagedBinaries) {
    Binary cycle;
    cycle.add(Binary::refs('\xA1', {0}));  // an array that holds itself

    Binary numericKey;
    // Key and value both refer to object 1, the integer 1. That is fine as a value, but a key has
    // to be a string.
    numericKey.add(Binary::refs('\xD1', {1, 1}));
    numericKey.add(std::string("\x10\x01", 2));

    Binary dangling;
    // The list has object 0 alone, so index 7 lies outside the offset table.
    dangling.add(Binary::refs('\xA1', {7}));

    Binary longText;
    // The file does have bytes after "ab", those of the offset table and the trailer, so a check
    // against the end of the file alone would take them for text.
    longText.add("\x55" "ab");  // five characters announced, two there

    Binary valid;
    valid.add(Binary::ascii("x"));
    // 43 bytes: eight of header, two of object, one of table and 32 of trailer. An announced count
    // of 200 would carry the table from byte 10 far past that end.
    const std::string whole = valid.finish();

    for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"cycle", cycle.finish()},
             {"numeric key", numericKey.finish()},
             {"dangling reference", dangling.finish()},
             {"text beyond its end", longText.finish()},
             {"top beyond the objects", valid.finish(5)},
             {"more objects than the table holds", valid.finish(0, 200)},
             {"cut short", whole.substr(0, whole.size() - 1)},
             {"only the header", "bplist00"},
         }) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(PropertyList::parse(bytes));
    }
    // The undamaged file reads, so the cases derived from it fail because of what was changed in
    // them.
    EXPECT_EQ(PropertyList::parse(whole), Json("x"));
}

// Arrays that each refer twice to the next one: 2^levels values if every reference were
// expanded anew. The read must give up early as damaged.
TEST(PropertyList, SharedReferencesCannotMultiplyTheWork) {
    constexpr std::size_t levels = 40;
    Binary list;
    // Object 0 refers twice to object 1 and so on, until object 39 refers twice to the leaf,
    // object 40. Nothing here is a cycle, so a check for cycles alone would not stop the read.
    for (std::size_t level = 0; level < levels; ++level) list.add(Binary::refs('\xA2', {level + 1, level + 1}));
    list.add(Binary::ascii("leaf"));
    EXPECT_FALSE(PropertyList::parse(list.finish()));

    // A real file shares its keys and small values between many dictionaries: that reads.
    // (Forty of them keep every offset within the one byte this fixture writes.)
    Binary shared;
    std::string array("\xAF\x10", 2);  // an array whose count follows as a one-byte integer
    array += static_cast<char>(40);
    // The dictionaries follow the array, the key and the value, so they are objects 3 to 42. The
    // last one begins at offset 194, still within one byte.
    for (std::size_t i = 0; i < 40; ++i) array += static_cast<char>(3 + i);
    shared.add(array);
    shared.add(Binary::ascii("CFBundleTypeRole"));
    shared.add(Binary::ascii("Viewer"));
    for (std::size_t i = 0; i < 40; ++i) shared.add(Binary::refs('\xD1', {1, 2}));
    const auto value = PropertyList::parse(shared.finish());
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 40u);
    EXPECT_EQ((*value)[39]["CFBundleTypeRole"], "Viewer");
}

// An internal entity referenced many times would expand into gigabytes when the text is taken.
TEST(PropertyList, DocumentsThatDeclareEntitiesAreRefused) {
    std::string text = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"" + std::string(1000, 'x') +
                       "\"><!ENTITY b \"";
    // Each &b; stands for 100 times 1000 characters, so the thousand strings below would come to
    // 100 million characters from a short document.
    for (int i = 0; i < 100; ++i) text += "&a;";
    text += "\">]><plist><array>";
    for (int i = 0; i < 1000; ++i) text += "<string>&b;</string>";
    text += "</array></plist>";
    EXPECT_FALSE(PropertyList::parse(text));

    // The usual document type names an outside definition, which is never fetched.
    EXPECT_EQ(PropertyList::parse("<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist><string>ok</string></plist>"),
              Json("ok"));
}

TEST(PropertyList, DatesOutsideTheWritableSpanAreDamage) {
    // Builds a file whose only object is a date: marker 33 and a double counting seconds from the
    // start of 2001, so 0 gives 2001-01-01T00:00:00Z.
    const auto binaryDate = [](double seconds) {
        uint64_t raw = 0;
        std::memcpy(&raw, &seconds, 8);
        std::string object("\x33", 1);
        for (int shift = 56; shift >= 0; shift -= 8) object += static_cast<char>((raw >> shift) & 0xFF);
        Binary list;
        list.add(object);
        return PropertyList::parse(list.finish());
    };
    EXPECT_EQ(binaryDate(0), Json("2001-01-01T00:00:00Z"));
    // 253402300800 is 10000-01-01T00:00:00Z counted from 1970; the subtraction moves it to the
    // count from 2001, which makes it the first second past year 9999. The two 1e300 values fit no
    // 64-bit integer, so the range has to be checked before any conversion.
    for (const double seconds : {1e300, -1e300, 253402300800.0 - Date::referenceSince1970})
        EXPECT_FALSE(binaryDate(seconds)) << seconds;
    // At an offset of one minute behind UTC this is 00:00:59 on the first day of year 10000,
    // although the text itself says 9999. The same clock time in UTC is still accepted.
    EXPECT_FALSE(PropertyList::parse("<plist><date>9999-12-31T23:59:59-00:01</date></plist>"));
    EXPECT_EQ(PropertyList::parse("<plist><date>9999-12-31T23:59:59Z</date></plist>"), Json("9999-12-31T23:59:59Z"));
}

TEST(PropertyList, DictionaryNeedsAReadableDictionary) {
    TempFolder folder;
    // A missing file and a well-formed list with another root type both give no value. An empty
    // dictionary does give one, so callers can tell it from a failure.
    EXPECT_FALSE(PropertyList::dictionary(folder / "missing.plist"));
    EXPECT_FALSE(PropertyList::dictionary(folder.write("array.plist", "<plist><array/></plist>")));
    EXPECT_TRUE(PropertyList::dictionary(folder.write("dict.plist", "<plist><dict/></plist>")));
}

}  // namespace
}  // namespace norvo
