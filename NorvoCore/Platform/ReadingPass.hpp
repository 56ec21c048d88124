// Readings taken together as one sample. While a pass is open a host may answer several
// questions from one read of a source they share (the memory figures of one kernel file,
// the counters and addresses of one interface list), so that a sample reads each source
// once and sees it at one moment; outside a pass every question reads afresh. Passes nest.
#pragma once

namespace norvo {

class PassHost {
public:
    virtual ~PassHost() = default;
    virtual void beginPass() {}
    virtual void endPass() {}

    class Pass {
    public:
        explicit Pass(PassHost& host) : host_(host) { host_.beginPass(); }
        ~Pass() { host_.endPass(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        PassHost& host_;
    };
};

}  // namespace norvo
