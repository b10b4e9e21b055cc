// Named locks that exclude across processes: one lock file per name in a
// root-owned folder, held with flock(2). A lock is kept by a forked child and
// released by the kernel when its last holder dies.
#pragma once

#include "nas_paths.h"  // FILE_LOCK_DIR, the folder of the lock files

extern "C" {

// Waits up to timeout_ms (without spinning). 0 when held, with handle set;
// non-zero otherwise, handle left at -1. -EPERM when the lock folder or the
// folder above it is not root's or others may write in it.
int Get_File_Lock(const char *name, int timeout_ms, int &handle);
// Releases a held lock; handle becomes -1.
void Release_File_Lock(int &handle);
}

namespace RAIIful {

// Scoped lock: Get waits up to 15000 ms and gives -1 when the lock was not
// obtained; destruction releases a held lock.
class Lock {
public:
    Lock() = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock();
    int Get(const char *name, int timeout_ms = 15000);
    void Release();
    // After a fork that hands the lock to the child: this process drops its
    // descriptor without unlocking, so the child keeps the lock until it ends.
    void Leave();
    bool Held() const { return handle_ != -1; }
    int Handle() const { return handle_; }

private:
    int handle_ = -1;
};

}  // namespace RAIIful
