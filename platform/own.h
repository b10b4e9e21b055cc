// The one way this code owns a resource: the holder is declared where the
// resource is born, releases it on every path, and release() marks the one
// place where ownership passes on.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

namespace own {

// Calls the resource's own free function; never with a null pointer.
template <auto Free>
struct Free_With {
    template <typename T>
    void operator()(T *p) const
    {
        if (p) Free(p);
    }
};

// An owning pointer released by Free: own::Ptr<archive, archive_read_free>.
template <typename T, auto Free>
using Ptr = std::unique_ptr<T, Free_With<Free>>;

inline void Free_Memory(void *p) { free(p); }
// Memory from malloc, strdup and the C interfaces that hand it out.
template <typename T>
using Mem = Ptr<T, Free_Memory>;

// A file descriptor closed when its holder ends; -1 holds nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor on; the holder then holds nothing.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The allocation boundary of a function whose failures are results: running
// out of memory inside work() becomes on_oom (-ENOMEM unless the caller's
// contract names another), so no exception crosses a C interface.
template <typename Work>
auto No_Throw(Work &&work, decltype(work()) on_oom = -ENOMEM) -> decltype(work())
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return on_oom;
    }
}

}  // namespace own
