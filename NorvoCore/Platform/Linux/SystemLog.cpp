/*
 * Sends each log line to syslog, to standard error or to both, as chosen once when the object is
 * made. Without a reachable log socket, standard error is used whatever the environment says.
 */
#include "NorvoCore/Platform/SystemLog.hpp"

#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace norvo {

// openlog may keep the pointer it is given, so `subsystem` must stay valid while logging goes on.
SystemLog::SystemLog(const char* subsystem, std::string category, const std::string& logSocket)
    : category_(std::move(category)) {
    const char* wanted = std::getenv("KSTNORVO_HELPER_STDERR");
    toSystemLog_ = LocalSocket::reachable(logSocket);
    toStandardError_ = ::isatty(STDERR_FILENO) == 1 || (wanted && std::strcmp(wanted, "1") == 0) || !toSystemLog_;
    ::openlog(subsystem, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SystemLog::~SystemLog() { ::closelog(); }

void SystemLog::log(const std::string& text, Level level) {
    const std::string line = category_ + ": " + text;
    // The fixed format keeps percent signs in the text from being read as conversions.
    if (toSystemLog_) ::syslog(level == Level::error ? LOG_ERR : LOG_NOTICE, "%s", line.c_str());
    if (toStandardError_) {
        // One write per line, so that lines from several threads never interleave.
        const std::string shown = (level == Level::error ? "error: " : "") + line + "\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, shown.data(), shown.size());
    }
}

}  // namespace norvo
