#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"

#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Foundation/Text.hpp"

namespace norvo {

UninstallSuggestion::UninstallSuggestion(std::string reason, const Uninstall::App& app, const Clock& clock)
    : id(newUUID()),
      created(clock.now()),
      reason(std::move(reason)),
      appPath(app.path),
      appName(app.name),
      status("pending") {}

}  // namespace norvo
