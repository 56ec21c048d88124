/*
 * Holds the built-in vocabulary as one static object and returns either a copy of it or what the
 * store folder's config.json decodes to.
 */
#include "NorvoCore/Measure/NorvoConfig.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

namespace norvo {

const NorvoConfig& NorvoConfig::defaults() {
    // Built on the first call, once even when threads race for it, and then shared by reference;
    // both load functions return by value, so changing a loaded configuration leaves this one as
    // it was.
    static const NorvoConfig config{
        .agentCommands = {"claude", "codex", "gemini", "aider", "opencode", "goose", "cursor-agent", "amp", "qwen",
                          "ollama", "llama-server", "claude-ios-sim"},
        .agentArgumentMarkers = {"@anthropic-ai/claude-code", "claude-code/cli", "@openai/codex", "@google/gemini-cli",
                                 "aider-chat", "bin/aider"},
        .aiApps = {"Claude", "ChatGPT", "Codex", "Cursor", "LM Studio", "Ollama", "Windsurf", "Perplexity", "Copilot",
                   "Zed"},
        .neverSuggest = {"com.plend.KestuNorvo", "com.apple.finder"},
        .projectRoots = std::nullopt,
    };
    return config;
}

NorvoConfig NorvoConfig::load() { return load(NorvoStore::root()); }

NorvoConfig NorvoConfig::load(const std::filesystem::path& folder) {
    const auto bytes = readFile(folder / "config.json");
    if (!bytes) return defaults();
    // A plain decoder: the file holds no dates.
    const Coder plain;
    // Bytes that fail to decode end in the same result as a file that could not be read.
    return plain.decode<NorvoConfig>(*bytes).value_or(defaults());
}

}  // namespace norvo
