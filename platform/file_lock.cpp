#include "file_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "own.h"
#include "sha256.h"

namespace {

// FILE_LOCK_DIR, as the folder above it and its name there.
constexpr const char *kLockParent = NAS_RUN_DIR;
constexpr const char *kLockFolder = FILE_LOCK_NAME;
// Beside it: the turn of whoever puts a lock folder that can't be used aside.
constexpr const char *kReclaimFile = FILE_LOCK_NAME ".reclaim";

void On_Alarm(int) {}

// Lock names are arbitrary text (often paths); the file name must be one
// plain path component.
std::string Lock_File_Name(const char *name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
            *p == '-' || (*p == '.' && p != reinterpret_cast<const unsigned char *>(name))) {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 15];
        }
    }
    // Too long for a file name: use its digest. The leading "%s" never comes
    // out of the encoding above ('%' is always followed by two hex digits), so
    // a digest name can't meet a short name's.
    if (out.size() > 200) {
        unsigned char md[32];
        Sha256(name, strlen(name), md);
        out = "%sha256-";
        for (unsigned i = 0; i < sizeof md; ++i) {
            out += kHex[md[i] >> 4];
            out += kHex[md[i] & 15];
        }
    }
    return out + ".lock";
}

// Whether st is a folder that is root's and that nobody else may write in.
bool Is_Roots_Alone(const struct stat &st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022); }

// Opens the folder name in parent, made root-only if missing. Whoever else
// could write in it, or in the folder above it, could hold a lock for ever
// or swap the lock files under their holders: such a folder is not used.
int Open_Root_Dir(int parent, const char *name)
{
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -errno;
    own::Fd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ELOOP || errno == ENOTDIR ? -EPERM : -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!Is_Roots_Alone(st)) return -EPERM;
    return fd.release();
}

// Empties and removes a put-aside lock folder as far as it goes without
// entering anything in it; what is left is in the runtime folder, emptied at
// boot.
void Clear_Aside(int parent, const char *aside)
{
    own::Fd fd(openat(parent, aside, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    own::Fd listed(fd.valid() ? dup(fd.get()) : -1);
    own::Ptr<DIR, closedir> dir(listed.valid() ? fdopendir(listed.get()) : nullptr);
    if (dir) {
        listed.release();  // the listing owns it now
        while (dirent *e = readdir(dir.get()))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(fd.get(), e->d_name, 0);
    }
    unlinkat(parent, aside, AT_REMOVEDIR);
}

// The lock folder, in the runtime folder run (root's alone). One that is
// not root's alone (another's, open to writes, a link) holds no lock of
// ours, as no holder of ours could have opened it: it is put aside and made
// anew, rather than let its owner keep every lock from us. Reclaims take
// turns on a file of root's beside it, which nobody else can open.
int Open_Lock_Dir(int run)
{
    int rc = Open_Root_Dir(run, kLockFolder);
    if (rc != -EPERM) return rc;
    own::Fd turn(openat(run, kReclaimFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!turn.valid()) return -errno;
    while (flock(turn.get(), LOCK_EX) != 0)
        if (errno != EINTR) return -errno;
    // Another reclaim may have come first.
    rc = Open_Root_Dir(run, kLockFolder);
    if (rc == -EPERM) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char aside[96];
        snprintf(aside, sizeof aside, ".%s.stale.%ld.%lld.%ld", kLockFolder, static_cast<long>(getpid()),
                 static_cast<long long>(now.tv_sec), now.tv_nsec);
        struct stat st;
        bool folder = fstatat(run, kLockFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        rc = folder ? renameat(run, kLockFolder, run, aside) : unlinkat(run, kLockFolder, 0);
        rc = rc == 0 ? Open_Root_Dir(run, kLockFolder) : -errno;
        if (folder) Clear_Aside(run, aside);
    }
    return rc;
}

int Open_Lock_File(const char *name)
{
    std::string file = Lock_File_Name(name);
    int rc = Open_Root_Dir(AT_FDCWD, kLockParent);
    if (rc < 0) return rc;
    own::Fd run(rc);
    if ((rc = Open_Lock_Dir(run.get())) < 0) return rc;
    own::Fd dir(rc);
    int fd = openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd < 0 ? -errno : fd;
}

long long Now_Ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Blocks in flock until it is granted or the deadline passes. A repeating
// interval timer interrupts the wait (no SA_RESTART), so a signal that lands
// just before flock starts only delays the wake-up by one tick.
int Wait_Flock(int fd, int timeout_ms)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return -errno;
    if (timeout_ms <= 0) return -ETIMEDOUT;

    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = On_Alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_sa);
    // A caller that blocks SIGALRM would otherwise wait for ever.
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask);
    itimerval it{}, old_it{};
    it.it_value.tv_sec = timeout_ms / 1000;
    it.it_value.tv_usec = (timeout_ms % 1000) * 1000;
    it.it_interval.tv_usec = 20000;
    setitimer(ITIMER_REAL, &it, &old_it);

    long long deadline = Now_Ms() + timeout_ms;
    int rc;
    for (;;) {
        if (flock(fd, LOCK_EX) == 0) {
            rc = 0;
            break;
        }
        if (errno != EINTR) {
            rc = -errno;
            break;
        }
        if (Now_Ms() >= deadline) {
            rc = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -ETIMEDOUT;
            break;
        }
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    return rc;
}

}  // namespace

extern "C" {

int Get_File_Lock(const char *name, int timeout_ms, int &handle)
{
    handle = -1;
    if (!name || !*name) return -EINVAL;
    int rc = own::No_Throw([&] { return Open_Lock_File(name); });
    if (rc < 0) return rc;
    own::Fd fd(rc);
    rc = Wait_Flock(fd.get(), timeout_ms);
    if (rc != 0) return rc;
    handle = fd.release();
    return 0;
}

void Release_File_Lock(int &handle)
{
    if (handle < 0) return;
    // Unlock first: a forked child sharing the descriptor must not keep it.
    flock(handle, LOCK_UN);
    close(handle);
    handle = -1;
}

}  // extern "C"

namespace RAIIful {

Lock::~Lock() { Release(); }

int Lock::Get(const char *name, int timeout_ms)
{
    if (handle_ != -1) return -EBUSY;
    return Get_File_Lock(name, timeout_ms, handle_) == 0 ? 0 : -1;
}

void Lock::Release() { Release_File_Lock(handle_); }

void Lock::Leave()
{
    if (handle_ >= 0) close(handle_);
    handle_ = -1;
}

}  // namespace RAIIful
