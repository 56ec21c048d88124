// The owner's settings file is edited by hand and by other programs.
#include "NorvoCore/Platform/UserDefaults.hpp"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Made once, at the first input, and reused after that, so a long run leaves one folder
    // behind.
    static const std::string folder = [] {
        char pattern[] = "/tmp/norvo-fuzz-defaults.XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    {
        // Truncation keeps the tail of a longer earlier input out, and the inner block closes the
        // stream before the suite reads the file.
        std::ofstream file(folder + "/suite.json", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (const auto defaults = norvo::UserDefaults::suite("suite", folder)) {
        // Reading one key as three types meets values of the wrong type too.
        for (const char* key : {"overloadGuard", "overloadGuardCeilingMB", "queueSlots", "queueSilentMinutes"}) {
            defaults->integer(key);
            defaults->boolean(key);
            defaults->object(key);
        }
    }
    return 0;
}
