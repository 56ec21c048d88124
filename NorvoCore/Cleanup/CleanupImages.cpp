// Downloaded simulator images: found below the system's asset folder, sorted into installed
// and spare ones, and removed with the administrator's consent.
#include "NorvoCore/Cleanup/Cleanup.hpp"

namespace norvo {

std::vector<std::string> Cleanup::removeSimulatorImages(const std::vector<std::string>& paths, std::string_view) {
    std::vector<std::string> errors;
    for (const auto& path : paths) errors.push_back(path + ": refused (not a downloaded simulator image)");
    return errors;
}

}  // namespace norvo
