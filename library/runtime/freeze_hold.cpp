#include "runtime/freeze_hold.h"

#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "failure_reason.h"

namespace {

std::string Freeze_Lock_Name(const char *name) { return std::string("frozen.") + name; }

int64_t Now_Ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The guardian: waits for its pipe to close (the holder thawed and let go,
// or died), thaws, and ends. In a session of its own, so a kill of the
// job's group leaves it.
[[noreturn]] void Guard(lxc_container *c, int watch)
{
    setsid();
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    char byte;
    while (read(watch, &byte, 1) < 0 && errno == EINTR) {
    }
    c->unfreeze(c);
    _exit(0);
}

}  // namespace

int Freeze_Hold::Freeze(lxc_container *c)
{
    if (!c || c_) return -EINVAL;
    if (lock_.Get(Freeze_Lock_Name(c->name).c_str(), 0) != 0) {
        Set_Failure_Reason("%s is already held frozen", c->name);
        return -EBUSY;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        int err = errno;
        lock_.Release();
        Set_Failure_Reason("no pipe for the freeze's guardian: %s", strerror(err));
        return -err;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(ends[0]);
        close(ends[1]);
        lock_.Release();
        Set_Failure_Reason("the freeze's guardian could not be started: %s", strerror(err));
        return -err;
    }
    if (pid == 0) {
        close(ends[1]);
        Guard(c, ends[0]);
    }
    close(ends[0]);
    guard_ = ends[1];
    guardian_ = pid;
    c_ = c;
    since_ms_ = Now_Ms();
    if (!c->freeze(c)) {
        Thaw();
        Set_Failure_Reason("%s could not be frozen", c->name);
        return -EIO;
    }
    return 0;
}

int64_t Freeze_Hold::Thaw()
{
    if (!c_) return -1;
    c_->unfreeze(c_);
    int64_t held = Now_Ms() - since_ms_;
    // Let go of the guardian, which thaws once more (a no-op) and ends, and
    // of the lock only then.
    close(guard_);
    guard_ = -1;
    while (waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guardian_ = -1;
    lock_.Release();
    c_ = nullptr;
    return held;
}

bool Wait_Unfrozen(const char *name, int ms)
{
    if (!name) return true;
    RAIIful::Lock probe;
    return probe.Get(Freeze_Lock_Name(name).c_str(), ms) == 0;
}
