// A running container held still while its backup is copied: frozen by the
// cgroup2 freezer of its payload cgroup, thawed on every path. A freeze that
// does not complete in time (a process that can't stop where it is) is
// taken back and refused: liblxc's own freeze would wait for ever. A small guardian
// process, forked before the freeze, thaws it too when the one holding it
// dies (a kill, a crash), so no container stays frozen behind a dead job.
// Clean stops wait for a freeze to end (a frozen init can't take its halt
// signal), and ask the job to stop when it lasts.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "file_lock.h"
#include "own.h"

struct lxc_container;

class Freeze_Hold {
public:
    Freeze_Hold() = default;
    Freeze_Hold(const Freeze_Hold &) = delete;
    Freeze_Hold &operator=(const Freeze_Hold &) = delete;
    ~Freeze_Hold() { Thaw(); }
    // Freezes the running container c. 0, or a negative errno with the
    // reason recorded (the container then runs on as before).
    int Freeze(lxc_container *c);
    // Thaws it; the milliseconds it was frozen, or -1 when it was not.
    int64_t Thaw();

private:
    own::Fd cgroup_;  // the payload cgroup's folder, while frozen
    RAIIful::Lock lock_;
    int guard_ = -1;  // the guardian's end of the pipe
    pid_t guardian_ = -1;
    int64_t since_ms_ = 0;
};

// Waits up to ms for a backup's freeze of the container to end. True when
// none holds it (any more).
bool Wait_Unfrozen(const char *name, int ms);
