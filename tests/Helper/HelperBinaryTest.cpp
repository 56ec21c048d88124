// What the helper's executable loads: a root daemon should load only the libraries its
// code calls, and the helper fetches nothing, parses no property list and needs no
// Unicode tables.
#include "NorvoCore/Platform/Bounded.hpp"
#include "tests/support/HelperProcess.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {

// The libraries the executable names in its dynamic section (readelf's "(NEEDED)" lines).
std::vector<std::string> neededLibraries(const std::string& executable, std::string& failure) {
    const auto run = Bounded::run("/usr/bin/readelf", {"-d", "-W", executable}, 30);
    if (run.status != 0) {
        failure = "readelf -d " + executable + ": status " + std::to_string(run.status) + " " +
                  std::string(run.errors.begin(), run.errors.end());
        return {};
    }
    std::vector<std::string> needed;
    std::istringstream lines(std::string(run.output.begin(), run.output.end()));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('['), close = line.rfind(']');
        if (open != std::string::npos && close > open) needed.push_back(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

TEST(HelperBinary, NamesNoFetchingParsingOrUnicodeLibrary) {
    if (::access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/readelf (binutils)";
    std::string failure;
    const auto needed = neededLibraries(testing::helperPath(), failure);
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_FALSE(needed.empty()) << "no NEEDED entry in " << testing::helperPath();
    std::string all;
    for (const auto& library : needed) all += library + " ";
    for (const auto& library : needed)
        for (const std::string refused : {"libcurl", "libxml2", "libicu"})
            EXPECT_FALSE(library.starts_with(refused)) << library << " among: " << all;
}

}  // namespace
}  // namespace norvo
