// Kept for code that includes the old path: the header now lives in a lower folder.
#pragma once
#include "NorvoCore/Platform/PathGuard.hpp"
