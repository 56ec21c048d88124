// Starts a program that outlives its caller: a script that must go on after the app that
// started it quits. It runs in a session of its own, with its standard streams on
// /dev/null, inherits no other descriptor and is never waited for; started through a
// middle process that ends at once, it never becomes the caller's zombie either.
#pragma once
#include <expected>
#include <string>
#include <vector>

namespace norvo::Detached {

// Starts `executable` by its path (no search) with `arguments` after its own path, in the
// caller's environment. Returns once the program runs, or the system's reason it could not
// be started.
std::expected<void, std::string> start(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace norvo::Detached
