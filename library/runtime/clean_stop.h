// How the app stops a container: its init gets the container's halt signal
// and a bounded time to shut the system down, and is killed only after that.
// Not exported to callers of the library; the programs read the notices.
#pragma once

#include <lxc/lxccontainer.h>

// How long a container is given to halt before it is killed. systemd powers
// a container off in a few seconds; a service that hangs is given up by
// systemd itself only after 90 s, which a stop-container request or the
// NAS's own shutdown can't wait for. 30 s lets every well-behaved system
// end cleanly and keeps a stop, and a start that stops another, within a
// minute of the click.
constexpr int kHaltWaitSeconds = 30;

// A handle on the container name, opened when LXC has it defined or root's
// monitor runs it (a running container can be stopped even when its folder
// is gone). 0 with *handle set, the caller's to put; -61 (ENODATA) otherwise.
int Open_Container_To_Stop(const char *name, lxc_container **handle);

// Halts the running container behind handle: its halt signal, then up to
// wait_s seconds for it to end, then LXC's kill, which adds a stop notice.
// True once it no longer runs.
bool Halt_Container(lxc_container *handle, int wait_s);

// Halts n running containers side by side: all are sent their halt signal
// first and waited for within one wait of wait_s seconds; whichever still
// runs then is killed, each with a stop notice.
void Halt_Containers(lxc_container *const *handles, int n, int wait_s);

// What the stops since the last clear had to do by force, one sentence per
// container ("" when nothing): the programs log it. Per thread, like the
// failure reason.
const char *Get_Stop_Notices(void);
void Clear_Stop_Notices(void);
