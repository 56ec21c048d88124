/*
 * Checks the built-in defaults of NorvoConfig and how a config is loaded from config.json. Loading
 * is all or nothing: a file that lacks a required list or holds the wrong kind of value gives the
 * defaults, with no mixing of the two. The tests write config.json into a temporary folder and
 * pass its path to load(), except the last, which lets load() find the folder through the
 * environment and so runs in a process of its own.
 */
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::TempFolder;

TEST(NorvoConfig, Defaults) {
    const auto& config = NorvoConfig::defaults();
    EXPECT_EQ(config.agentCommands,
              (std::vector<std::string>{"claude", "codex", "gemini", "aider", "opencode", "goose", "cursor-agent", "amp",
                                        "qwen", "ollama", "llama-server", "claude-ios-sim"}));
    EXPECT_EQ(config.agentArgumentMarkers,
              (std::vector<std::string>{"@anthropic-ai/claude-code", "claude-code/cli", "@openai/codex",
                                        "@google/gemini-cli", "aider-chat", "bin/aider"}));
    EXPECT_EQ(config.aiApps, (std::vector<std::string>{"Claude", "ChatGPT", "Codex", "Cursor", "LM Studio", "Ollama",
                                                       "Windsurf", "Perplexity", "Copilot", "Zed"}));
    EXPECT_EQ(config.neverSuggest, (std::vector<std::string>{"com.plend.KestuNorvo", "com.apple.finder"}));
    EXPECT_FALSE(config.projectRoots);
    const auto text = *Coder{}.encode(config);
    EXPECT_EQ(text.find("projectRoots"), std::string::npos) << "an absent list is left out";
}

TEST(NorvoConfig, LoadTakesTheWholeFileOrTheDefaults) {
    const std::string full =
        R"({"agentCommands":["bot"],"agentArgumentMarkers":[],"aiApps":["Thing"],"neverSuggest":["a.b"],)"
        R"("projectRoots":["/src"],"extra":1})";
    // An absent file means that no config.json is written; fromFile tells which side the loaded
    // config must match.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool fromFile;
    };
    const Case cases[] = {
        {"whole file", full, true},
        {"no file", std::nullopt, false},
        {"neverSuggest missing", R"({"agentCommands":["bot"],"agentArgumentMarkers":[],"aiApps":[]})", false},
        {"a list of the wrong kind", R"({"agentCommands":[1],"agentArgumentMarkers":[],"aiApps":[],"neverSuggest":[]})",
         false},
        {"not JSON", "{agentCommands", false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        if (c.file) folder.write("config.json", *c.file);
        const auto config = NorvoConfig::load(folder.path());
        // The unknown member "extra" does not spoil the file, and the empty agentArgumentMarkers
        // stays empty instead of being filled from the defaults.
        if (c.fromFile) {
            EXPECT_EQ(config.agentCommands, std::vector<std::string>{"bot"}) << c.name;
            EXPECT_TRUE(config.agentArgumentMarkers.empty()) << c.name;
            EXPECT_EQ(config.neverSuggest, std::vector<std::string>{"a.b"}) << c.name;
            EXPECT_EQ(config.projectRoots, std::vector<std::string>{"/src"}) << c.name;
        } else {
            EXPECT_EQ(config, NorvoConfig::defaults()) << c.name;
        }
    }
}

// The store folder is fixed at its first use in a process: this runs where no other test used it.
TEST(NorvoConfig, LoadReadsTheStoreFolder) {
    TempFolder folder;
    // projectRoots is missing here and the file still counts, as that list is optional. The
    // defaults hold other values in neverSuggest, so a fallback to them would show.
    folder.write("config.json", R"({"agentCommands":[],"agentArgumentMarkers":[],"aiApps":[],"neverSuggest":["x"]})");
    // The variable is set inside the callback, before load() first asks for the store folder,
    // since a later change would have no effect. A true result comes back as status 0.
    const int status = testing::inFreshProcess([&] {
        ::setenv("KSTNORVO_STORE_DIR", folder.path().c_str(), 1);
        return NorvoConfig::load().neverSuggest == std::vector<std::string>{"x"};
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace norvo
