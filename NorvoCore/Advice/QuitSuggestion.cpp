#include "NorvoCore/Store/QuitSuggestion.hpp"

#include "NorvoCore/Foundation/Text.hpp"

namespace norvo {

QuitSuggestion::Item::Item(const AppGroup& app)
    : name(app.name),
      bundlePath(app.bundlePath),
      bundleID(app.bundleID),
      mainPid(app.mainPid),
      cpuPercent(app.cpuPercent),
      memoryBytes(app.memoryBytes) {}

QuitSuggestion::QuitSuggestion(std::string source, std::string reason, std::vector<Item> items, const Clock& clock)
    : id(newUUID()),
      created(clock.now()),
      source(std::move(source)),
      reason(std::move(reason)),
      items(std::move(items)),
      status("pending") {}

}  // namespace norvo
