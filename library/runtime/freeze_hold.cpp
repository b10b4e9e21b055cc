#include "runtime/freeze_hold.h"

#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "failure_reason.h"
#include "holders.h"

namespace {

std::string Freeze_Lock_Name(const char *name) { return std::string("frozen.") + name; }

// A process of the container that can't stop where it is (a parent waiting
// on its vfork child, an open waiting for a file server's answer) keeps the
// whole container from freezing, for as long as that lasts: a freeze is
// given this long, tried this many times, and then the backup is refused
// rather than left waiting with the container half frozen.
constexpr int kFreezeWaitMs = 5000;
constexpr int kFreezeTries = 3;
constexpr int kFreezeRetryMs = 200;

void Sleep_Ms(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The container's payload cgroup on the cgroup2 hierarchy, opened as a
// folder: where its init lives ("0::" in /proc/PID/cgroup), cut at
// "lxc.payload.NAME" (a systemd inside moves itself below it), under the
// cgroup2 mount. -1 when it can't be found.
int Open_Payload_Cgroup(lxc_container *c)
{
    pid_t init = c->init_pid(c);
    if (init <= 0) return -1;
    std::string rel;
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/cgroup", static_cast<int>(init));
        File_Ptr f(fopen(path, "re"));
        char line[4096];
        while (f && fgets(line, sizeof line, f.get()))
            if (strncmp(line, "0::", 3) == 0) rel.assign(line + 3, strcspn(line + 3, "\n"));
    }
    // LXC names it lxc.payload.NAME, or lxc.payload.NAME-N when that was
    // taken (a stale one, another LXC's).
    const std::string payload = std::string("/lxc.payload.") + c->name;
    bool found = false;
    for (size_t at = rel.find(payload); at != std::string::npos && !found; at = rel.find(payload, at + 1)) {
        size_t end = at + payload.size(), next = std::min(rel.find('/', end), rel.size());
        std::string rest = rel.substr(end, next - end);
        if (rest.empty() ||
            (rest.size() > 1 && rest[0] == '-' && rest.find_first_not_of("0123456789", 1) == std::string::npos)) {
            rel.resize(next);
            found = true;
        }
    }
    if (!found) return -1;
    File_Ptr mounts(fopen("/proc/self/mountinfo", "re"));
    char line[8192];
    while (mounts && fgets(line, sizeof line, mounts.get())) {
        // "... mount-point options [optional...] - fstype source super"
        const char *dash = strstr(line, " - cgroup2 ");
        if (!dash) continue;
        char point[4096];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) continue;
        std::string folder = std::string(point) + rel;
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

// The cgroup2 freezer's own word: "frozen 1" in cgroup.events.
bool Frozen(int cgroup)
{
    own::Fd events(openat(cgroup, "cgroup.events", O_RDONLY | O_CLOEXEC));
    char text[512] = {0};
    if (!events.valid() || read(events.get(), text, sizeof text - 1) <= 0) return false;
    return strstr(text, "frozen 1") != nullptr;
}

bool Set_Freeze(int cgroup, bool on)
{
    own::Fd file(openat(cgroup, "cgroup.freeze", O_WRONLY | O_CLOEXEC));
    return file.valid() && write(file.get(), on ? "1" : "0", 1) == 1;
}

// Freezes the cgroup within the wait; false (and thawed) when it does not
// freeze.
bool Freeze_Within(int cgroup, int ms)
{
    if (!Set_Freeze(cgroup, true)) return false;
    for (int waited = 0; waited < ms; waited += 10) {
        if (Frozen(cgroup)) return true;
        Sleep_Ms(10);
    }
    if (Frozen(cgroup)) return true;
    Set_Freeze(cgroup, false);
    return false;
}

int64_t Now_Ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The guardian: waits for its pipe to close (the holder thawed and let go,
// or died), thaws, and ends. In a session of its own, so a kill of the
// job's group leaves it.
[[noreturn]] void Guard(int cgroup, int watch)
{
    setsid();
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    char byte;
    while (read(watch, &byte, 1) < 0 && errno == EINTR) {
    }
    Set_Freeze(cgroup, false);
    _exit(0);
}

}  // namespace

int Freeze_Hold::Freeze(lxc_container *c)
{
    if (!c || cgroup_.valid()) return -EINVAL;
    own::Fd cgroup(Open_Payload_Cgroup(c));
    if (!cgroup.valid()) {
        Set_Failure_Reason("the cgroup of %s was not found", c->name);
        return -ENOENT;
    }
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
        Guard(cgroup.get(), ends[0]);
    }
    close(ends[0]);
    guard_ = ends[1];
    guardian_ = pid;
    cgroup_ = std::move(cgroup);
    since_ms_ = Now_Ms();
    for (int attempt = 1; attempt <= kFreezeTries; ++attempt) {
        if (Freeze_Within(cgroup_.get(), kFreezeWaitMs)) return 0;
        if (attempt < kFreezeTries) Sleep_Ms(kFreezeRetryMs);
    }
    Thaw();
    Set_Failure_Reason(
        "%s could not be held still for its backup: a process of it did not stop within %d s, %d times "
        "(it runs on as before)",
        c->name, kFreezeWaitMs / 1000, kFreezeTries);
    return -EBUSY;
}

int64_t Freeze_Hold::Thaw()
{
    if (!cgroup_.valid()) return -1;
    Set_Freeze(cgroup_.get(), false);
    int64_t held = Now_Ms() - since_ms_;
    // Let go of the guardian, which thaws once more (a no-op) and ends, and
    // of the lock only then.
    close(guard_);
    guard_ = -1;
    while (waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guardian_ = -1;
    lock_.Release();
    cgroup_.reset();
    return held;
}

bool Wait_Unfrozen(const char *name, int ms)
{
    if (!name) return true;
    RAIIful::Lock probe;
    return probe.Get(Freeze_Lock_Name(name).c_str(), ms) == 0;
}
