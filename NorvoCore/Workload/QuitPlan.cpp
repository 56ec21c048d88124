#include "NorvoCore/Workload/QuitPlan.hpp"

#include "NorvoCore/Measure/Classifier.hpp"

namespace norvo {

QuitPlan QuitPlan::forBundle(std::string_view path) {
    return path == Classifier::simulatorApp ? shutDownSimulators : terminateApp;
}

}  // namespace norvo
