// Measures this machine once and prints what an AI coding agent sees of it: the status
// view (pretty, with the five heaviest processes and AI tasks) and the one-line summary.
//   agentstatus [SECONDS]
// Two samples SECONDS apart (1 by default; at least 0.1, at most an hour) give the rates.
// Like every front end it uses the store folder (KSTNORVO_STORE_DIR, or the default).
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

using namespace norvo;

int main(int argc, char** argv) {
    double seconds = 1;
    if (argc > 2) {
        std::fputs("usage: agentstatus [SECONDS]\n", stderr);
        return 2;
    }
    if (argc == 2) {
        const std::string_view text(argv[1]);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc{} || end != text.data() + text.size()) {
            std::fputs("usage: agentstatus [SECONDS]\n", stderr);
            return 2;
        }
    }
    const NorvoSnapshot snapshot = Sampler::measure(seconds, NorvoConfig::load());
    const std::string view = Compact::json(Compact::status(snapshot, 5), true);
    std::printf("%s\n%s\n", view.c_str(), Compact::line(snapshot).c_str());
    return 0;
}
