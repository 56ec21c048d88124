// Measures this machine once and prints what an AI coding agent sees of it: the status
// view (pretty, with the five heaviest processes and AI tasks) and the one-line summary.
//   agentstatus [SECONDS]
// Two samples SECONDS apart (1 by default; from 0 to an hour, waiting at least 0.1) give
// the rates. Like every front end it uses the store folder (KSTNORVO_STORE_DIR, or the
// default).
#include "examples/CommandLine.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"

#include <cstdio>

using namespace norvo;

int main(int argc, char** argv) {
    const auto seconds = examples::sampleSeconds(argc, argv, "agentstatus",
        "what an AI coding agent sees of it: the status view with\n"
        "the five heaviest processes and AI tasks, then the one-line summary.",
        Sampler::longestWait);
    if (!seconds) return seconds.error();
    const NorvoSnapshot snapshot = Sampler::measure(*seconds, NorvoConfig::load());
    const std::string view = Compact::json(Compact::status(snapshot, 5), true);
    std::printf("%s\n%s\n", view.c_str(), Compact::line(snapshot).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
