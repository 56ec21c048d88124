/*
 * Finds out which installed apps have a newer release, by turning each app into a candidate with
 * one source and asking that source. Store apps go through a lookup and sometimes a web page, test
 * builds through a supplied function, the rest through their appcast feed. Each check ends in one
 * outcome, and check() runs them on several threads, sorts the outcomes into a report and adds the
 * program's own release. Everything outside is reached through the context's functions, which the
 * workers call at the same time, so these must bear concurrent calls. Versions are compared
 * throughout by isNewer.
 */
#include "NorvoCore/Updates/AppUpdates.hpp"

#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Fetcher.hpp"
#include "NorvoCore/Platform/MainBundle.hpp"
#include "NorvoCore/Updates/URLParts.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace norvo {
namespace {

// A character counts as a number by its first code point, as people read "½" or "٣".
bool isNumeric(std::string_view character) {
    // Ill-formed UTF-8 makes U8_NEXT give a negative point, which counts as no number and so ends
    // a run like any other separator.
    int32_t at = 0;
    UChar32 point = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), at, static_cast<int32_t>(character.size()), point);
    return point >= 0 && u_getIntPropertyValue(point, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Turns one run of numeric characters into a part. Only the first nine are read, which keeps the
// value below one billion and clear of overflow. If one of those nine is not an ASCII digit the
// whole run is dropped, not cut short: "1.½.2" gives 1 and 2.
void addPart(std::vector<int64_t>& parts, const std::vector<std::string_view>& run) {
    if (run.empty()) return;
    int64_t value = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(run.size(), 9); ++i) {
        const std::string_view character = run[i];
        if (character.size() != 1 || character[0] < '0' || character[0] > '9') return;
        value = value * 10 + (character[0] - '0');
    }
    parts.push_back(value);
}

}  // namespace

// Collects numeric characters into runs and hands each run to addPart at the next other character.
// "2.10b3" gives 2, 10 and 3, since letters and dots separate alike. A text without digits gives
// an empty list.
std::vector<int64_t> AppUpdates::versionParts(std::string_view text) {
    std::vector<int64_t> parts;
    std::vector<std::string_view> run;
    for (const std::string_view character : characters(text)) {
        if (isNumeric(character)) {
            run.push_back(character);
            continue;
        }
        addPart(parts, run);
        run.clear();
    }
    // The last run has no character after it to close it; without this call "1.2" would lose its
    // 2.
    addPart(parts, run);
    return parts;
}

// Compares part by part as numbers, so "1.10" is newer than "1.9", and fills the shorter list with
// zeros, so "2" and "2.0" are equal. When either text has no parts the answer is false in both
// directions, so false alone does not mean that b is newer.
bool AppUpdates::isNewer(std::string_view a, std::string_view b) {
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    if (left.empty() || right.empty()) return false;
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int64_t x = i < left.size() ? left[i] : 0;
        const int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::string AppUpdates::osVersionText(const OSVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

AppUpdates::Result AppUpdates::live(const std::string& url, std::stop_token stop) {
    FetchRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "KestuNorvo"}};
    request.timeout = 15;
    request.stop = std::move(stop);
    auto response = Fetcher::shared().get(request);
    if (!response) return std::unexpected(URLError::from(response.error()));
    // Only 200 counts as a page; another status, even a different success, becomes an error that
    // fetchRetrying will try again.
    if (response->status != 200) return std::unexpected(URLError{URLError::Code::badServerResponse, {}});
    return std::move(response->body);
}

// Tries up to three times, waiting 3 and then 6 seconds between the tries. The third result is
// returned as it is, so the caller sees the last error and no wait follows it. Every kind of error
// is retried alike.
AppUpdates::Result AppUpdates::fetchRetrying(const std::string& url, const PageFetcher& fetch, std::stop_token stop,
                                             const StoppableSleeper& sleep) {
    constexpr int attempts = 3;
    double wait = 3;
    for (int attempt = 1;; ++attempt) {
        auto result = fetch(url, stop);
        if (result || attempt == attempts) return result;
        sleep(wait, stop);
        // A stop cuts the wait short, and this test keeps that from starting another request. The
        // error is then cancelled, whatever the fetch before it gave.
        if (stop.stop_requested()) return std::unexpected(URLError{URLError::Code::cancelled, {}});
        wait *= 2;
    }
}

void AppUpdates::stoppableSleep(double seconds, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock held(lock);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; only the end
    // of the time or a stop request ends it. A stop requested before the call returns at once. The
    // mutex is local because nothing is shared through it.
    woken.wait_for(held, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

// ---- Where an app can be checked -------------------------------------------------------

std::optional<AppUpdates::Candidate> AppUpdates::candidate(const Uninstall::App& app) {
    const auto info = PropertyList::dictionary(app.path + "/Contents/Info.plist");
    std::optional<std::string> build;
    if (info && info->contains("CFBundleVersion") && (*info)["CFBundleVersion"].is_string())
        build = (*info)["CFBundleVersion"].get<std::string>();

    std::error_code error;
    // The receipt is tested before the feed, so an app that has both is checked with the store.
    // The bundle identifier is required because the later queries are made by it. With the error
    // code given, a path that cannot be examined counts as having no receipt instead of throwing.
    if (app.bundleID && std::filesystem::exists(app.path + "/Contents/_MASReceipt/receipt", error))
        return Candidate{app, build, TestFlight::isTestFlight(app.path) ? Source::testFlight : Source::appStore, {}};

    if (info && info->contains("SUFeedURL") && (*info)["SUFeedURL"].is_string()) {
        auto feed = (*info)["SUFeedURL"].get<std::string>();
        const auto parts = URLParts::of(feed);
        // A feed with another scheme than https, or one that does not parse, is not used, and the
        // app then counts as not checked.
        if (parts && parts->scheme == "https") return Candidate{app, build, Source::sparkle, std::move(feed)};
    }
    return std::nullopt;
}

std::vector<AppUpdates::Candidate> AppUpdates::candidates(const std::vector<Uninstall::App>& apps) {
    std::vector<Candidate> found;
    for (const auto& app : apps)
        if (auto one = candidate(app)) found.push_back(std::move(*one));
    return found;
}

// ---- Test builds ----------------------------------------------------------------------

AppUpdates::TestBuilds AppUpdates::testBuilds(const TestFlight::Client& client, const UpdateSettings& settings) {
    // The client and the settings are captured by copy, so the returned function can outlive the
    // arguments it was made from.
    return [client, settings](std::string_view bundleID, std::stop_token stop) {
        return client.latest(bundleID, settings, stop);
    };
}

namespace {

// Three answers are told apart: no way to ask, or a query that found no build, gives unchecked; a
// query that went wrong gives failed; a build found is compared with the installed one. Missing
// installed numbers count as "0", so any release above zero is then newer.
AppUpdates::Outcome checkTestBuild(const AppUpdates::Candidate& candidate, const AppUpdates::CheckContext& context) {
    using Outcome = AppUpdates::Outcome;
    const auto& app = candidate.app;
    if (!context.testFlight || !app.bundleID) return Outcome::named(Outcome::Kind::unchecked, app.name);
    const auto latest = context.testFlight(*app.bundleID, context.stop);
    if (!latest) return Outcome::named(Outcome::Kind::failed, app.name);
    if (!*latest) return Outcome::named(Outcome::Kind::unchecked, app.name);
    const auto& build = **latest;
    const std::string version = app.version.value_or("0");
    const std::string installedBuild = candidate.build.value_or("0");
    bool newer = AppUpdates::isNewer(build.version, version);
    // The build number decides only when neither version is newer than the other. Version 2.0 (14)
    // is updated by 2.0 (15), while 2.1 (3) is not by 2.0 (99).
    if (!newer && !AppUpdates::isNewer(version, build.version)) newer = AppUpdates::isNewer(build.build, installedBuild);
    if (!newer) return {};
    return Outcome::updated({app.name, app.path, version + " (" + installedBuild + ")",
                             build.version + " (" + build.build + ")", AppUpdates::Source::testFlight,
                             TestFlight::link(build.appID, context.settings), std::nullopt});
}

// ---- App Store --------------------------------------------------------------------------

std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is outside what isalnum accepts, and shifting it
    // would give an index outside the digits. "é" is two bytes in UTF-8 and becomes "%C3%A9".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A field of another type is treated like a missing one, so callers need no type checks of their
// own.
std::optional<std::string> textField(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The first match of the pattern in the text, as a span of it.
void collectMacOSTexts(const Json& value, std::vector<std::string>& texts) {
    // Walks the value depth first and keeps strings that mention macOS, wherever they are nested,
    // so the caller does not depend on the inner layout of the section. The order of the walk
    // matters, as parseStorePage takes the first text with a version number in it.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find("macOS") != std::string::npos) texts.push_back(text);
    } else if (value.is_structured()) {
        for (const auto& element : value) collectMacOSTexts(element, texts);
    }
}

// Asks the lookup first and, for a record of kind "software", reads the version from the store's
// page for the Mac instead of from the record. Trouble in reaching or reading a source gives
// failed, while no usable record, or nothing newer, gives an empty outcome. In both branches the
// version is compared before the system requirement, so an app that is up to date is never listed
// as too new.
AppUpdates::Outcome checkAppStore(const AppUpdates::Candidate& candidate, const AppUpdates::CheckContext& context) {
    using Outcome = AppUpdates::Outcome;
    const auto& app = candidate.app;
    const auto failed = Outcome::named(Outcome::Kind::failed, app.name);
    const auto lookupBytes = AppUpdates::fetchRetrying(
        AppUpdates::lookupAddress(app.bundleID.value_or(""), context.country, context.settings), context.fetch,
        context.stop, context.sleep);
    if (!lookupBytes) return failed;
    const auto record = AppUpdates::parseLookup(*lookupBytes);
    if (!record) return {};
    const std::string osText = AppUpdates::osVersionText(context.os);
    // Reads app.version without a test, so it may be called only after the branch has made sure
    // that there is one.
    const auto update = [&](const std::string& available) {
        return Outcome::updated(
            {app.name, app.path, *app.version, available, AppUpdates::Source::appStore, record->page, std::nullopt});
    };

    if (!record->isSoftware) {
        if (!app.version || !AppUpdates::isNewer(record->version, *app.version)) return {};
        if (record->minimumOS && AppUpdates::isNewer(*record->minimumOS, osText))
            return Outcome::named(Outcome::Kind::tooNew, app.name);
        return update(record->version);
    }

    if (!record->trackID) return failed;
    const auto address = AppUpdates::storePageAddress(context.country, *record->trackID, context.settings);
    // The country goes into this address without percent-encoding, so the result is tested before
    // it is fetched.
    if (!URLParts::of(address)) return failed;
    const auto pageBytes = AppUpdates::fetchRetrying(address, context.fetch, context.stop, context.sleep);
    if (!pageBytes) return failed;
    const auto page = AppUpdates::parseStorePage(*pageBytes);
    if (!page) return failed;
    // A page that names no macOS version gives no update, even when its version is higher than the
    // installed one.
    if (!page->hasMacOSRequirement || !app.version || !AppUpdates::isNewer(page->version, *app.version)) return {};
    if (page->minimumOS && AppUpdates::isNewer(*page->minimumOS, osText))
        return Outcome::named(Outcome::Kind::tooNew, app.name);
    return update(page->version);
}

// ---- Appcast feeds ----------------------------------------------------------------------

// Collects the feed's items from the parser's events. Names arrive as written, prefix
// included, because namespace processing stays off.
struct AppcastReader {
    struct Item {
        std::string build;
        std::optional<std::string> shortVersion;
        std::optional<std::string> notes;
        std::optional<std::string> minimumOS;
        bool onChannel = false;
    };
    std::vector<Item> items;
    std::optional<Item> item;
    std::string text;

    // Clearing the text at each start tag means an element's value holds only what follows the
    // last tag inside it. The versions may stand as attributes of the enclosure or as elements of
    // their own; both write the same fields, and the later one in the feed wins.
    void didStartElement(std::string_view name, const xmlChar** attributes) {
        text.clear();
        if (name == "item") item = Item{};
        if (name != "enclosure" || !item || !attributes) return;
        // libxml2 passes the attributes as alternating names and values, ended by a null name.
        for (const xmlChar** pair = attributes; pair[0]; pair += 2) {
            const std::string_view key = reinterpret_cast<const char*>(pair[0]);
            const std::string value = pair[1] ? reinterpret_cast<const char*>(pair[1]) : "";
            if (key == "sparkle:version") item->build = value;
            if (key == "sparkle:shortVersionString") item->shortVersion = value;
        }
    }

    void didEndElement(std::string_view name) {
        const std::string value = trimmed(text);
        if (name == "item") {
            if (item) items.push_back(std::move(*item));
            item.reset();
        } else if (item && name == "sparkle:channel") {
            item->onChannel = true;
        } else if (item && !value.empty()) {
            if (name == "sparkle:version") item->build = value;
            if (name == "sparkle:shortVersionString") item->shortVersion = value;
            if (name == "sparkle:releaseNotesLink") item->notes = value;
            if (name == "sparkle:minimumSystemVersion") item->minimumOS = value;
        }
        text.clear();
    }

    // White space and line ends at either end, in the Unicode sense.
    static std::string trimmed(std::string_view text) {
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
        // Positions are UTF-16 units, while moveIndex32 steps by whole code points, so a surrogate
        // pair is never cut in half.
        int32_t start = 0;
        int32_t end = unicode.length();
        while (start < end && isSpace(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
        while (end > start && isSpace(unicode.char32At(unicode.moveIndex32(end, -1)))) end = unicode.moveIndex32(end, -1);
        std::string out;
        unicode.tempSubStringBetween(start, end).toUTF8String(out);
        return out;
    }
    static bool isSpace(UChar32 point) { return u_isUWhiteSpace(point); }
};

// The reader is the parser's user data, so that libxml2's own entity table is never asked.
AppcastReader& readerOf(void* context) { return *static_cast<AppcastReader*>(context); }

void ignoreMessage(void*, const char*, ...) {}

// Parses the feed from memory in a single pass and returns its items in document order, or nothing
// when the feed is not well-formed. The lambdas capture nothing, because libxml2 takes plain
// function pointers; what they share is the reader passed as user data.
std::optional<std::vector<AppcastReader::Item>> readAppcast(const AppUpdates::Bytes& bytes) {
    xmlSAXHandler handler{};
    // Not the SAX2 magic: the first-generation events report names as written and keep
    // namespace processing off, so an undeclared "sparkle" prefix is no error.
    handler.initialized = 1;
    handler.startElement = [](void* context, const xmlChar* name, const xmlChar** attributes) {
        readerOf(context).didStartElement(reinterpret_cast<const char*>(name), attributes);
    };
    handler.endElement = [](void* context, const xmlChar* name) {
        readerOf(context).didEndElement(reinterpret_cast<const char*>(name));
    };
    handler.characters = [](void* context, const xmlChar* characters, int length) {
        readerOf(context).text.append(reinterpret_cast<const char*>(characters), static_cast<std::size_t>(length));
    };
    // Without a handler of its own, CDATA would arrive as characters; it is not collected.
    handler.cdataBlock = [](void*, const xmlChar*, int) {};
    // Only the five predefined entities are known: the feed's own declarations are never
    // substituted.
    handler.getEntity = [](void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); };
    // Messages are dropped, since the result is judged by the status and the wellFormed flag after
    // parsing.
    handler.warning = ignoreMessage;
    handler.error = ignoreMessage;
    handler.fatalError = ignoreMessage;

    // Initialising a local static is thread-safe and happens once, which matters because several
    // workers of check() can arrive here together.
    static const bool ready = (xmlInitParser(), true);
    (void)ready;
    // xmlParseChunk takes its length as an int, so a larger feed is refused before the casts
    // below.
    if (bytes.size() > INT32_MAX) return std::nullopt;
    // Declared before the parser, so that it is destroyed after it: the parser holds its address.
    AppcastReader reader;
    const std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(
        xmlCreatePushParserCtxt(&handler, &reader, nullptr, 0, nullptr), xmlFreeParserCtxt);
    if (!parser) return std::nullopt;
    // The feed is outside input: no network, no external entities, no substitution.
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET);
    parser->replaceEntities = 0;
    parser->loadsubset = 0;
    // The whole feed is one chunk, and the final 1 says that no more follows, so a feed cut off in
    // the middle is an error.
    const int status =
        xmlParseChunk(parser.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 1);
    // A document type declaration makes the parser keep a document of its own.
    if (parser->myDoc) {
        xmlFreeDoc(parser->myDoc);
        parser->myDoc = nullptr;
    }
    // Items gathered before an error are discarded too; a broken feed gives no partial list.
    if (status != 0 || !parser->wellFormed) return std::nullopt;
    return std::move(reader.items);
}

// Compares build numbers when the installed one is known, and otherwise the version that people
// see. With build 120 installed, an item with build 125 and short version "2.4" is an update shown
// as "2.4". Only a failed fetch gives failed; a feed without a usable item gives an empty outcome.
AppUpdates::Outcome checkAppcast(const AppUpdates::Candidate& candidate, const AppUpdates::CheckContext& context) {
    using Outcome = AppUpdates::Outcome;
    const auto& app = candidate.app;
    if (!candidate.feed) return {};
    const auto bytes = AppUpdates::fetchRetrying(*candidate.feed, context.fetch, context.stop, context.sleep);
    if (!bytes) return Outcome::named(Outcome::Kind::failed, app.name);
    const auto item = AppUpdates::parseAppcast(*bytes, context.os);
    if (!item) return {};
    // The build stands in for the text shown when the feed gives no short version.
    const std::string available = item->shortVersion.value_or(item->build);
    std::string installed;
    if (candidate.build) {
        if (!AppUpdates::isNewer(item->build, *candidate.build)) return {};
        installed = app.version.value_or(*candidate.build);
    } else {
        if (!app.version || !AppUpdates::isNewer(available, *app.version)) return {};
        installed = *app.version;
    }
    return Outcome::updated(
        {app.name, app.path, installed, available, AppUpdates::Source::sparkle, item->notes, std::nullopt});
}

}  // namespace

std::string AppUpdates::lookupAddress(std::string_view bundleID, std::string_view country,
                                      const UpdateSettings& settings) {
    // Encoding keeps a "&" or "=" in a value from starting another query field.
    return settings.appStoreLookup + "/lookup?bundleId=" + percentEncoded(bundleID) +
           "&country=" + percentEncoded(country) + "&entity=macSoftware";
}

std::string AppUpdates::storePageAddress(std::string_view country, int64_t trackID, const UpdateSettings& settings) {
    return settings.appStoreWeb + "/" + lowercased(country) + "/app/id" + std::to_string(trackID) + "?platform=mac";
}

// Reads the first result only, but refuses the answer if any element is not an object. The version
// is the one field that must be there; the others stay empty when missing or of another type.
std::optional<AppUpdates::LookupRecord> AppUpdates::parseLookup(const Bytes& bytes) {
    const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!json || !json->is_object()) return std::nullopt;
    const auto results = json->find("results");
    if (results == json->end() || !results->is_array() || results->empty()) return std::nullopt;
    for (const auto& element : *results)
        if (!element.is_object()) return std::nullopt;
    const auto& first = results->front();
    auto version = textField(first, "version");
    if (!version) return std::nullopt;
    LookupRecord record{std::move(*version), textField(first, "trackViewUrl"), textField(first, "minimumOsVersion"),
                        std::nullopt, textField(first, "kind") == "software"};
    const auto track = first.find("trackId");
    if (track != first.end() && track->is_number_integer()) {
        // A number above the int64 range would wrap to a negative one, so the record is returned
        // without a track number. checkAppStore then reports failed if it needs the page.
        if (track->is_number_unsigned() && track->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return record;
        record.trackID = track->get<int64_t>();
    }
    return record;
}

// Takes the JSON out of the script element that carries the page's data and follows it down to the
// shelves. Each level is tested for its type, and a mismatch gives nothing. Only the recent
// version is required; the system requirement is optional and is recorded by the flag.
std::optional<AppUpdates::StorePage> AppUpdates::parseStorePage(const Bytes& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Decoding changes ill-formed bytes, so any difference from the input means that the page is
    // not valid UTF-8.
    if (decodingUTF8(text) != text) return std::nullopt;
    static const Pattern scriptStart("<script[^>]*id=\"serialized-server-data\"[^>]*>");
    const auto start = scriptStart.firstMatch(text);
    if (!start) return std::nullopt;
    // The match is a span of the text itself, so the distance between the pointers is its offset,
    // and adding its size gives the first byte after the opening tag.
    const std::size_t from = static_cast<std::size_t>(start->data() - text.data()) + start->size();
    const std::size_t end = text.find("</script>", from);
    if (end == std::string_view::npos) return std::nullopt;

    const auto json = parseJson(text.substr(from, end - from));
    if (!json || !json->is_object()) return std::nullopt;
    const auto data = json->find("data");
    if (data == json->end() || !data->is_array() || data->empty() || !data->front().is_object()) return std::nullopt;
    const auto inner = data->front().find("data");
    if (inner == data->front().end() || !inner->is_object()) return std::nullopt;
    const auto shelves = inner->find("shelfMapping");
    if (shelves == inner->end() || !shelves->is_object()) return std::nullopt;

    const auto recent = shelves->find("mostRecentVersion");
    if (recent == shelves->end() || !recent->is_object()) return std::nullopt;
    const auto items = recent->find("items");
    if (items == recent->end() || !items->is_array() || items->empty()) return std::nullopt;
    for (const auto& item : *items)
        if (!item.is_object()) return std::nullopt;
    const auto subtitle = textField(items->front(), "primarySubtitle");
    if (!subtitle) return std::nullopt;
    // Takes the first dotted number and ignores the words around it: "Version 3.2.1" gives
    // "3.2.1".
    static const Pattern versionPattern(R"(\d+(\.\d+)*)");
    const auto version = versionPattern.firstMatch(*subtitle);
    if (!version) return std::nullopt;

    StorePage page{std::string(*version), std::nullopt, false};
    std::vector<std::string> texts;
    if (const auto information = shelves->find("information"); information != shelves->end())
        collectMacOSTexts(*information, texts);
    // The look-behind demands "macOS " directly before the number but leaves it out of the match:
    // "Requires macOS 13.0 or later" gives "13.0". A text that mentions macOS without a number is
    // passed over for the next one.
    static const Pattern minimumPattern(R"((?<=macOS )\d+(\.\d+)*)");
    for (const auto& candidate : texts) {
        if (const auto minimum = minimumPattern.firstMatch(candidate)) {
            page.minimumOS = std::string(*minimum);
            page.hasMacOSRequirement = true;
            break;
        }
    }
    return page;
}

// Chooses the item with the highest build among those this system can run and that are on no
// channel. An item that needs 14.0 is skipped on 13.6.1, so an older release that fits can still
// be offered and an appcast never leads to too new.
std::optional<AppUpdates::SparkleItem> AppUpdates::parseAppcast(const Bytes& bytes, const OSVersion& os) {
    const auto items = readAppcast(bytes);
    if (!items) return std::nullopt;
    const std::string system = osVersionText(os);
    const AppcastReader::Item* held = nullptr;
    for (const auto& item : *items) {
        if (item.onChannel || item.build.empty()) continue;
        if (item.minimumOS && isNewer(*item.minimumOS, system)) continue;
        // isNewer is strict, so of two items with equal builds the earlier in the feed stays.
        if (!held || isNewer(item.build, held->build)) held = &item;
    }
    if (!held) return std::nullopt;
    return SparkleItem{held->build, held->shortVersion, held->notes, held->minimumOS};
}

// ---- The check ---------------------------------------------------------------------------

AppUpdates::Outcome AppUpdates::checkOne(const Candidate& candidate, const CheckContext& context) {
    switch (candidate.source) {
        case Source::appStore: return checkAppStore(candidate, context);
        case Source::testFlight: return checkTestBuild(candidate, context);
        case Source::sparkle:
        case Source::kestu: return checkAppcast(candidate, context);
    }
    return {};
}

// Runs the checks, then builds the report on the calling thread alone. A stop request does not end
// the loop over the candidates: each is still taken, and its outcome depends on what the context's
// functions do once stopped.
AppUpdates::Report AppUpdates::check(const std::vector<Uninstall::App>& apps, const std::optional<OwnVersion>& own,
                                     const CheckContext& context) {
    const auto found = candidates(apps);

    // A fixed group of four workers takes the candidates in list order; outcomes are kept
    // in the order the checks end.
    std::mutex lock;
    std::size_t next = 0;
    std::vector<Outcome> outcomes;
    outcomes.reserve(found.size());
    const auto work = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                // The lock covers only taking an index, and later storing the outcome. The check
                // itself runs without it, or the workers would wait for each other's network
                // requests.
                const std::lock_guard held(lock);
                if (next == found.size()) return;
                index = next++;
            }
            auto outcome = checkOne(found[index], context);
            const std::lock_guard held(lock);
            outcomes.push_back(std::move(outcome));
        }
    };
    {
        // The threads join when this vector is destroyed at the end of the block, so the outcomes
        // are complete and need no lock afterwards. The mutex, the index and the outcomes are
        // declared outside it because the threads refer to them.
        std::vector<std::jthread> workers;
        const std::size_t count = std::min<std::size_t>(4, found.size());
        try {
            while (workers.size() < count) workers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for still check every candidate.
        }
        // When no thread could be started the calling thread does all the work; with no candidates
        // this returns at once.
        if (workers.empty()) work();
    }

    Report report;
    report.date = Date::now();
    report.checked = static_cast<int64_t>(found.size());
    report.notChecked = static_cast<int64_t>(apps.size() - found.size());
    // Makes the list present even if it stays empty; the loop and the sort below dereference it.
    report.testFlight.emplace();
    for (auto& outcome : outcomes) {
        switch (outcome.kind) {
            case Outcome::Kind::update: report.updates.push_back(std::move(*outcome.update)); break;
            case Outcome::Kind::failed: report.failed.push_back(std::move(outcome.name)); break;
            case Outcome::Kind::tooNew: report.tooNew.push_back(std::move(outcome.name)); break;
            case Outcome::Kind::unchecked:
                report.testFlight->push_back(std::move(outcome.name));
                // Such an app was counted as checked above and is taken out again, without being
                // added to notChecked. Of 10 apps with 7 candidates and 2 unchecked, the report
                // says 5 checked, 3 not checked and 2 names here.
                --report.checked;
                break;
            case Outcome::Kind::none: break;
        }
    }

    if (own) {
        // Counted before the fetch, so the program's own entry is among the checked even when it
        // ends in failed.
        ++report.checked;
        static const std::string kestu = "Kestu Velsar";
        // This goes straight to the fetch function, so unlike the apps' feeds it gets a single
        // try.
        const auto bytes = context.fetch(SelfUpdate::Product::norvo(context.settings).feed, context.stop);
        const auto release = bytes ? SelfUpdate::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                                         bytes->size()),
                                                       context.settings)
                                   : std::nullopt;
        if (!release) {
            report.failed.push_back(kestu);
        } else if (SelfUpdate::isNewer(*release, own->version, own->build)) {
            report.updates.push_back(
                {kestu, MainBundle::path(), own->version, release->version, Source::kestu, context.settings.kestuPage,
                 *release});
        }
    }

    // Names as people read them: case-insensitive, accents counting.
    UErrorCode status = U_ZERO_ERROR;
    // If no collator can be made, the updates keep the order in which they were added.
    const std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(status));
    if (collator && U_SUCCESS(status)) {
        collator->setStrength(icu::Collator::SECONDARY);
        std::ranges::stable_sort(report.updates, [&](const Update& a, const Update& b) {
            // ICU functions do nothing when they are handed a failed status, so each comparison
            // starts with a fresh one.
            UErrorCode error = U_ZERO_ERROR;
            return collator->compareUTF8(icu::StringPiece(a.name.data(), a.name.size()),
                                         icu::StringPiece(b.name.data(), b.name.size()), error) == UCOL_LESS;
        });
    }
    // The outcomes arrive in whatever order the workers finished, so these lists need sorting to
    // read the same from one run to the next.
    const auto plain = [](const std::string& a, const std::string& b) { return compareCanonically(a, b) < 0; };
    std::ranges::stable_sort(report.failed, plain);
    std::ranges::stable_sort(report.tooNew, plain);
    std::ranges::stable_sort(*report.testFlight, plain);
    return report;
}

}  // namespace norvo
