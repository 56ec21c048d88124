// Checks an app bundle's code signature against a code-signing requirement, such as
// `identifier "<bundle id>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"`.
#pragma once
#include <string>

namespace norvo {

class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // True only when the bundle's code is intact and satisfies the requirement, checking
    // every architecture and nested code, strictly.
    virtual bool satisfies(const std::string& bundlePath, const std::string& requirement) = 0;

    // This machine's checker. Linux has nothing that can check an Apple signature, so it
    // refuses every bundle: what cannot be checked is never taken as signed.
    static CodeSigning& shared();
};

}  // namespace norvo
