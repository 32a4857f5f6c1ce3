// Put ahead of every GoogleTest source and test source of the mingw builds
// (-include). Their win32 thread model has no std::mutex, and GoogleTest's
// one use of it is its Notification class, which only its own threading
// helpers use; this supplies that class over an atomic flag instead.
#ifndef KOB_GTEST_MINGW_H
#define KOB_GTEST_MINGW_H

#ifdef __cplusplus
#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : notified_(false) {}
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;

    void Notify() { __atomic_store_n(&notified_, true, __ATOMIC_RELEASE); }
    void WaitForNotification()
    {
        while (!__atomic_load_n(&notified_, __ATOMIC_ACQUIRE)) {
        }
    }

private:
    bool notified_;
};

} // namespace internal
} // namespace testing
#endif

#endif
