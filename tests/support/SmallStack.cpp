/*
 * Runs a callable on a thread of chosen stack size and joins it before returning.
 */
#include "tests/support/SmallStack.hpp"

#include <pthread.h>

namespace norvo::testing {

bool onSmallStack(const std::function<void()>& body, std::size_t bytes) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    const bool sized = ::pthread_attr_setstacksize(&attributes, bytes) == 0;
    pthread_t thread{};
    const auto run = [](void* given) -> void* {
        (*static_cast<const std::function<void()>*>(given))();
        return nullptr;
    };
    const bool started =
        sized && ::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)) == 0;
    ::pthread_attr_destroy(&attributes);
    // The thread holds only a pointer to the caller's `body`, so the join must come before the
    // return ends its lifetime.
    if (started) ::pthread_join(thread, nullptr);
    return started;
}

}  // namespace norvo::testing
