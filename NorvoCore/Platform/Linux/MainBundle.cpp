/*
 * Resolves /proc/self/exe to the outermost bundle around the program, else to the executable
 * itself; an unreadable link gives an empty string.
 */
#include "NorvoCore/Platform/MainBundle.hpp"

#include "NorvoCore/Foundation/Paths.hpp"

#include <filesystem>

namespace norvo::MainBundle {

std::string path() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return outermostBundle(executable.string()).value_or(executable.string());
}

}  // namespace norvo::MainBundle
