// What the open pass of a host has read already, by name: the first answer is kept until
// the outermost pass ends; outside a pass every question reads afresh.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace norvo {

template <class Value>
class PassMemo {
public:
    void begin() {
        std::lock_guard guard(lock_);
        ++depth_;
    }
    void end() {
        std::lock_guard guard(lock_);
        if (depth_ > 0 && --depth_ == 0) held_.clear();
    }
    bool open() {
        std::lock_guard guard(lock_);
        return depth_ > 0;
    }
    // `read()`'s answer, kept for the pass when one is open.
    template <class Read>
    Value get(std::string_view name, Read&& read) {
        std::lock_guard guard(lock_);
        if (depth_ == 0) return read();
        if (const auto found = held_.find(name); found != held_.end()) return found->second;
        return held_.emplace(std::string(name), read()).first->second;
    }

private:
    std::mutex lock_;
    int depth_ = 0;
    std::map<std::string, Value, std::less<>> held_;
};

}  // namespace norvo
