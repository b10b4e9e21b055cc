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

namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// Executable mappings and exec calls fail with EPERM, as do calls of another
// architecture's table (or x86-64's x32 one); everything else passes.
int Forbid_Code_Loading()
{
    constexpr unsigned kDeny = SECCOMP_RET_ERRNO | EPERM;
    // args[2] is the protection of mmap, mprotect and pkey_mprotect alike.
    constexpr unsigned kProtLow = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u /* __X32_SYSCALL_BIT */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pkey_mprotect, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kProtLow),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kDeny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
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
