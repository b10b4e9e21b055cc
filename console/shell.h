// A root shell inside a running container, on a pseudo-terminal of ours.
#pragma once

#include <sys/types.h>

#include <string>

#include "own.h"

namespace console {

struct Shell {
    own::Fd master;  // the terminal's master side, non-blocking, close-on-exec
    pid_t pid = -1;  // the shell's keeper: a child of this process (no SIGCHLD: wait with __WALL)
};

// Attaches a login shell of the container's root (its own shell from the
// container's /etc/passwd, else /bin/sh) through liblxc, in all the
// container's namespaces and its cgroup, with the terminal rows x cols. The
// shell runs under a keeper that ends with the shell, takes the shell with
// it when killed, and on SIGTERM, or when this process ends in any way,
// kills every process the console started. 0 on success; negative errno
// otherwise.
int Attach_Root_Shell(const std::string &name, unsigned short rows, unsigned short cols, Shell &out);
// Sets the terminal's size; the shell's foreground job gets SIGWINCH.
void Resize_Terminal(int master, unsigned short rows, unsigned short cols);

}  // namespace console
