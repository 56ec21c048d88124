// Measures this machine once and prints the snapshot as the status file holds it:
//   snapshot [SECONDS]
// Two samples SECONDS apart (1 by default; from 0 to an hour, waiting at least 0.1) give
// the rates. Like every front end it uses the store folder (KSTNORVO_STORE_DIR, or the
// default): the agent lineage and the hung-process marks are kept there.
#include "examples/CommandLine.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdio>

using namespace norvo;

int main(int argc, char** argv) {
    const auto seconds = examples::sampleSeconds(argc, argv, "snapshot",
        "its snapshot as one line of JSON.", Sampler::longestWait);
    if (!seconds) return seconds.error();
    const NorvoSnapshot snapshot = Sampler::measure(*seconds, NorvoConfig::load());
    const auto text = NorvoStore::encoder().encode(snapshot);
    if (!text) {
        std::fputs("snapshot: the snapshot could not be encoded\n", stderr);
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
