// Preloaded into the CGI programs by bench/session_check.sh: times the
// session check's account check where the request makes it, the first and
// only call in a fresh process, and writes "account-check US RESULT" to
// standard error.
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>

extern "C" int Check_Admin_Account(const char *user)
{
    auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "Check_Admin_Account"));
    if (!real) return -38;  // -ENOSYS: the platform library is not loaded
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int rc = real(user);
    clock_gettime(CLOCK_MONOTONIC, &b);
    fprintf(stderr, "account-check %.1f %d\n", (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3, rc);
    return rc;
}
