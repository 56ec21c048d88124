// Every app's Info.plist is read, so a crafted one must fail fast and never crash.
#include "NorvoCore/Foundation/PropertyList.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    norvo::PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
