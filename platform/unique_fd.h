// A file descriptor closed when its holder ends.
#pragma once

#include <unistd.h>

// -1 holds nothing; release() hands the descriptor on and holds nothing.
struct Fd_Holder {
    int fd = -1;
    Fd_Holder() = default;
    explicit Fd_Holder(int f) : fd(f) {}
    Fd_Holder(const Fd_Holder &) = delete;
    Fd_Holder &operator=(const Fd_Holder &) = delete;
    ~Fd_Holder()
    {
        if (fd >= 0) close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};
