// The unified system log: lines of one subsystem and category, at the default or the
// error level. On Linux: syslog(3) with the subsystem as ident, and standard error when
// it is a terminal or "KSTNORVO_HELPER_STDERR" is "1".
#pragma once
#include <string>

namespace norvo {

class SystemLog final {
public:
    enum class Level { normal, error };

    // The subsystem text must outlive the log (syslog keeps the ident pointer).
    SystemLog(const char* subsystem, std::string category);
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    void log(const std::string& text, Level level = Level::normal);
    void error(const std::string& text) { log(text, Level::error); }
    bool toStandardError() const { return toStandardError_; }

private:
    std::string category_;
    bool toStandardError_ = false;
};

}  // namespace norvo
