// A program outside the source tree, built against the installed library: it measures
// this machine over one second and prints the one-line summary that AI coding agents see.
// Like every front end it uses the store folder (KSTNORVO_STORE_DIR, or the default).
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"

#include <cstdio>

int main() {
    const norvo::NorvoSnapshot snapshot = norvo::Sampler::measure(1, norvo::NorvoConfig::load());
    std::printf("%s\n", norvo::Compact::line(snapshot).c_str());
    return 0;
}
