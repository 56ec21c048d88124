// Clocks and waits as seams: rules with ages, holds, deadlines and backoffs read time
// from a Clock, so tests drive them with a ManualClock in milliseconds.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"

#include <functional>
#include <mutex>

namespace norvo {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;             // the wall clock: only for what is stored or shown
    virtual double uptime() const = 0;        // monotonic seconds: for ages and deadlines
    virtual void sleep(double seconds) = 0;   // every blocking wait goes through here
};

// The real clocks of the machine. One shared instance serves every default.
class SystemClock final : public Clock {
public:
    Date now() const override;
    double uptime() const override;
    void sleep(double seconds) override;
    static SystemClock& shared();
};

// A clock that moves only when told to; `sleep` moves it forward at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date::since1970(1'700'000'000), double uptime = 1000);
    Date now() const override;
    double uptime() const override;
    void sleep(double seconds) override;
    void advance(double seconds);
    void setNow(Date date);

private:
    mutable std::mutex lock_;
    Date now_;
    double uptime_;
};

using Sleeper = std::function<void(double seconds)>;

}  // namespace norvo
