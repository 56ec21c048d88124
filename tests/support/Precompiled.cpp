// Anchors the shared precompiled header of the test programs.
#include "tests/support/Precompiled.hpp"
