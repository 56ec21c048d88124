// The running program's bundle: on Linux the outermost ".app" folder around its
// executable when there is one, else the executable's own path.
#pragma once
#include <string>

namespace norvo::MainBundle {

// Empty when the executable's path cannot be read.
std::string path();

}  // namespace norvo::MainBundle
