#include "NorvoCore/Measure/Session.hpp"

#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::inChildProcess;
using testing::TempFolder;

TEST(Session, AnOverrideFixesTheAgent) {
    EXPECT_EQ(inChildProcess([] {
                  Session::overrideMyAgent(4321);
                  if (Session::myAgent() != 4321) return false;
                  Session::overrideMyAgent(std::nullopt);
                  return Session::myAgent() == std::nullopt;
              }),
              0);
}

// Whether this test runs under an agent depends on who started it; either way the
// answer is an agent among this process and its ancestors, and it never changes. It is
// found once per process, so this runs where no other test has asked.
TEST(Session, FindsTheNearestAgentOnceInThisProcessesChain) {
    const TempFolder store;
    EXPECT_EQ(testing::inFreshProcess([&] {
                  ::setenv("KSTNORVO_STORE_DIR", store.path().c_str(), 1);
                  std::optional<int32_t> seen[4];
                  std::vector<std::thread> readers;
                  for (auto& slot : seen) readers.emplace_back([&slot] { slot = Session::myAgent(); });
                  for (auto& reader : readers) reader.join();
                  for (const auto& value : seen)
                      if (value != seen[0]) return false;
                  if (!seen[0]) return true;
                  for (int32_t pid = ::getpid(); pid > 1;) {
                      if (pid == *seen[0]) return true;
                      const auto stat = ProcFS::readStat(pid);
                      if (!stat) return false;
                      pid = stat->ppid;
                  }
                  return false;
              }),
              0);
}

// A configuration that names this test program as an agent command makes the test
// process its own agent.
TEST(Session, TheCallingProcessCanBeTheAgent) {
    const TempFolder store;
    EXPECT_EQ(inChildProcess([&] {
                  const auto name = ProcessTable::lastPathComponent(ProcFS::executablePath(::getpid()).value_or(""));
                  const std::string config = R"({"agentCommands":[")" + name +
                                             R"("],"agentArgumentMarkers":[],"aiApps":[],"neverSuggest":[]})";
                  const auto file = store.write("config.json", config);
                  return Session::findAgent(::getpid(), store.path()) == ::getpid();
              }),
              0);
}

}  // namespace
}  // namespace norvo
