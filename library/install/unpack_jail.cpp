#include "install/unpack_jail.h"

#include <errno.h>
#include <iconv.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned kNativeArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kNativeArch = AUDIT_ARCH_I386;
#else
#error "no seccomp architecture for this machine"
#endif

// The calls that fail outright, and those that fail when their third
// argument (the protection of mmap, mmap2, mprotect and pkey_mprotect alike)
// asks for PROT_EXEC.
const int kDenied[] = {
    __NR_execve, __NR_execveat,
#if defined(__i386__)
    __NR_mmap,  // the old mmap: its arguments lie behind a pointer
#endif
};
const int kWatched[] = {
#if defined(__NR_mmap) && !defined(__i386__)
    __NR_mmap,
#endif
#ifdef __NR_mmap2
    __NR_mmap2,
#endif
    __NR_mprotect,
    __NR_pkey_mprotect,
};

// Executable mappings and exec calls fail with EPERM, as do calls of another
// architecture's table (or x86-64's x32 one); everything else passes.
int Forbid_Code_Loading()
{
    constexpr unsigned kDeny = SECCOMP_RET_ERRNO | EPERM;
    constexpr unsigned kArgs = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);
    constexpr unsigned kProtLow = kArgs + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    constexpr size_t kDenied_Count = sizeof kDenied / sizeof kDenied[0];
    constexpr size_t kWatched_Count = sizeof kWatched / sizeof kWatched[0];
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u /* __X32_SYSCALL_BIT */, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, kDeny));
#endif
    // Then: the comparisons, "allow", "deny", and the check of the protection.
    const size_t deny = f.size() + kDenied_Count + kWatched_Count + 1, prot = deny + 1;
    for (int nr : kDenied)
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr),
                             static_cast<uint8_t>(deny - f.size() - 1), 0));
    for (int nr : kWatched)
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr),
                             static_cast<uint8_t>(prot - f.size() - 1), 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, kDeny));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kProtLow));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, kDeny));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    // Both for this thread only: no TSYNC, and the flag is a thread's own.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

}  // namespace

int Enter_Unpack_Jail(int rootfs_fd, std::string &why)
{
    // The C library reads its character-set table once a process, on the
    // first conversion: it must come from the NAS's own files, not the tree.
    iconv_t cd = iconv_open("UTF-8", "ANSI_X3.4-1968");
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    if (Forbid_Code_Loading() != 0) {
        why = std::string("can't keep the unpack from running code: ") + strerror(errno);
        return -1;
    }
    if (unshare(CLONE_FS) != 0 || fchdir(rootfs_fd) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        why = std::string("can't confine the unpack to the root filesystem: ") + strerror(errno);
        return -1;
    }
    return 0;
}
