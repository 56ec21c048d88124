/*
 * Answers every signature check with false, whatever the two texts say, through one instance that
 * shared() hands out.
 */
#include "NorvoCore/Platform/CodeSigning.hpp"

namespace norvo {
namespace {

class RefusingCodeSigning final : public CodeSigning {
public:
    bool satisfies(const std::string&, const std::string&) override { return false; }
};

}  // namespace

CodeSigning& CodeSigning::shared() {
    static RefusingCodeSigning signing;
    return signing;
}

}  // namespace norvo
