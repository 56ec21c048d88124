// Runs code on a thread with a small stack, for code that must not recurse as deep as
// its input goes: such code would overflow here and crash the test.
#pragma once
#include <cstddef>
#include <functional>

namespace norvo::testing {

// Runs `body` on a new thread with a stack of `bytes` and waits for it; false when the
// thread could not be started.
bool onSmallStack(const std::function<void()>& body, std::size_t bytes = 256 * 1024);

}  // namespace norvo::testing
