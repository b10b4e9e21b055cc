#include "process_check.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "own.h"

namespace {

// Start times are clock ticks since boot; 39 bits hold 170 years of them at
// the usual 100 ticks a second. The bits above carry 24 bits of the boot id,
// so an id and start time recorded before a reboot can't match a process of
// a later boot that happens to get the same id at the same tick.
constexpr int kTickBits = 39;
constexpr int64_t kTickMask = (int64_t{1} << kTickBits) - 1;

int64_t Boot_Bits()
{
    static const int64_t bits = [] {
        char text[64] = {};
        own::Fd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        if (!fd.valid() || read(fd.get(), text, sizeof text - 1) <= 0) return int64_t{0};
        // The id is a random UUID; its first six hex digits are random bits.
        int64_t v = 0;
        int digits = 0;
        for (const char *p = text; *p && digits < 6; ++p) {
            int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : -1;
            if (d < 0) continue;
            v = (v << 4) | d;
            ++digits;
        }
        return v;
    }();
    return bits;
}

struct Proc_Stat {
    char state;
    unsigned long long start_ticks;
};

// Reads the state and start time of pid from /proc. 0 on success.
int Read_Proc_Stat(int pid, Proc_Stat *out)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    own::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? -ESRCH : -errno;
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n < 0) return errno == ESRCH ? -ESRCH : -errno;
    buf[n] = '\0';
    // The command name in parentheses may hold spaces and ')': fields start
    // after the last ')'.
    char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ') return -EINVAL;
    p += 2;
    out->state = *p;
    // starttime is field 22; the state is field 3.
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (!p) return -EINVAL;
        ++p;
    }
    char *end = nullptr;
    errno = 0;
    out->start_ticks = strtoull(p, &end, 10);
    if (errno != 0 || end == p) return -EINVAL;
    return 0;
}

bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

int64_t Make_Stamp(unsigned long long ticks)
{
    return (Boot_Bits() << kTickBits) | (static_cast<int64_t>(ticks) & kTickMask);
}

}  // namespace

extern "C" {

int Check_Process(int pid)
{
    if (pid <= 0) return 1;
    Proc_Stat st;
    int rc = Read_Proc_Stat(pid, &st);
    if (rc == 0) return Ended(st.state) ? 1 : 0;
    if (rc == -ESRCH) return 1;
    // /proc unreadable: fall back on the kernel's own answer.
    return (kill(pid, 0) == 0 || errno == EPERM) ? 0 : 1;
}

int Get_Process_Stamp(int pid, int64_t *stamp)
{
    if (pid <= 0 || !stamp) return -ESRCH;
    Proc_Stat st;
    int rc = Read_Proc_Stat(pid, &st);
    if (rc != 0) return rc;
    *stamp = Make_Stamp(st.start_ticks);
    return 0;
}

int Check_Process_Stamp(int pid, int64_t stamp)
{
    if (pid <= 0) return 1;
    Proc_Stat st;
    if (Read_Proc_Stat(pid, &st) != 0) return 1;
    if (Ended(st.state)) return 1;
    return Make_Stamp(st.start_ticks) == stamp ? 0 : 1;
}

int Kill_Process_Stamp(int pid, int64_t stamp, int sig)
{
    if (pid <= 0) return -ESRCH;
    // A pidfd names the process it was opened for, not the id: whatever the
    // check below sees, the signal can only reach that process.
    own::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        if (errno == ESRCH || errno == EINVAL) return -ESRCH;  // EINVAL: a thread id, not a process
        if (errno != ENOSYS) return -errno;
    }
    Proc_Stat st;
    int rc = Read_Proc_Stat(pid, &st);
    if (rc == 0 && Make_Stamp(st.start_ticks) != stamp) rc = -ESRCH;
    if (rc == 0) {
        long r = pidfd.valid() ? syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) : kill(pid, sig);
        if (r != 0) rc = -errno;
    }
    return rc;
}

}  // extern "C"
