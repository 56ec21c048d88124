// Measures this machine once and prints the snapshot as the status file holds it:
//   snapshot [SECONDS]
// Two samples SECONDS apart (1 by default; at least 0.1, at most an hour) give the rates.
// Like every front end it uses the store folder (KSTNORVO_STORE_DIR, or the default):
// the agent lineage and the hung-process marks are kept there.
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

using namespace norvo;

int main(int argc, char** argv) {
    double seconds = 1;
    if (argc > 2) {
        std::fputs("usage: snapshot [SECONDS]\n", stderr);
        return 2;
    }
    if (argc == 2) {
        const std::string_view text(argv[1]);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc{} || end != text.data() + text.size()) {
            std::fputs("usage: snapshot [SECONDS]\n", stderr);
            return 2;
        }
    }
    const NorvoSnapshot snapshot = Sampler::measure(seconds, NorvoConfig::load());
    const auto text = NorvoStore::encoder().encode(snapshot);
    if (!text) {
        std::fputs("snapshot: the snapshot could not be encoded\n", stderr);
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
