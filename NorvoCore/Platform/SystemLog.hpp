// The unified system log: lines of one subsystem and category, at the default or the
// error level. On Linux: syslog(3) with the subsystem as ident, and standard error when
// it is a terminal, when "KSTNORVO_HELPER_STDERR" is "1", or when the system log cannot
// be reached (no /dev/log, as in a container): syslog(3) drops lines it cannot send
// without a word, and a daemon that fails at start must still say why.
#pragma once
#include <string>

namespace norvo {

class SystemLog final {
public:
    enum class Level { normal, error };

    // Where syslog(3) sends its lines.
    static constexpr const char* defaultSocket = "/dev/log";

    // The subsystem text must outlive the log (syslog keeps the ident pointer). Lines go to
    // the system log when `logSocket` takes connections when the log is made (syslog(3)
    // itself always sends to /dev/log), otherwise to standard error.
    SystemLog(const char* subsystem, std::string category, const std::string& logSocket = defaultSocket);
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    void log(const std::string& text, Level level = Level::normal);
    void error(const std::string& text) { log(text, Level::error); }
    bool toStandardError() const { return toStandardError_; }

private:
    std::string category_;
    bool toSystemLog_ = false;
    bool toStandardError_ = false;
};

}  // namespace norvo
