// Cases of rules that hold once per process, run where no other test has been first.
#pragma once
#include <functional>
#include <string>

namespace norvo::testing {

// Runs `body` in a fresh copy of the test program: this program started anew to run the
// current test alone, so that nothing another test set up in this process (a shared client,
// a folder fixed at first use, files kept open, a listening thread) is there, as it would
// be in a forked child. The copy runs the test's own steps again up to this call, passes
// over the calls of this function before it, runs `body` in place of this one, and goes on
// with the rest of the test, passing over the later calls. Answers the copy's exit status:
// 0 when `body` answered true and the rest of the test passed there too. The copy's output
// is shown only when it failed; a copy that has not ended after two minutes is killed.
int inFreshProcess(const std::function<bool()>& body);

// Runs the current test again, alone, in a fresh copy of the test program whose environment
// has `variable` set to `value`; `beforeStart`, when given, runs first in the forked child
// (to drop privileges, say) and the copy is not started when it answers false. Answers the
// copy's exit status, shown with its output when not 0; a copy still running after two
// minutes is killed.
int runTestAgain(const std::string& variable, const std::string& value,
                 const std::function<bool()>& beforeStart = {});

}  // namespace norvo::testing
