#include "runtime/clean_stop.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "backup/job_record.h"
#include "holders.h"
#include "korvane_linux.h"
#include "monitor.h"
#include "paths.h"
#include "runtime/freeze_hold.h"

namespace {

// A backup freezes a running container while it copies it; a frozen init
// takes no halt signal, so a clean stop waits for the thaw. One that lasts
// (a very large tree) is asked to stop: the stop goes first.
constexpr int kFreezeWaitMs = 60000;
constexpr int kCancelledFreezeWaitMs = 15000;

thread_local char notices[1024];

__attribute__((format(printf, 1, 2))) void Add_Stop_Notice(const char *format, ...)
{
    size_t used = strlen(notices);
    if (used > 0 && used + 2 < sizeof notices) {
        memcpy(notices + used, "; ", 3);
        used += 2;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(notices + used, sizeof notices - used, format, ap);
    va_end(ap);
}

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The halt signal is the one the container was started with, asked of the
// monitor that runs it: its configuration file may say otherwise (an
// image's own signal is set only at start), and a container whose folder is
// gone has none, where LXC would fall back to SIGPWR for anything but
// systemd.
void Take_Running_Halt_Signal(lxc_container *c)
{
    own::Mem<char> signal(c->get_running_config_item(c, "lxc.signal.halt"));
    if (signal && signal.get()[0]) c->set_config_item(c, "lxc.signal.halt", signal.get());
}

// The end of a halt that did not end the container: LXC's kill. signalled:
// the halt signal went out and the whole wait of wait_s passed.
bool Kill_Unhalted(lxc_container *c, bool signalled, int wait_s)
{
    // It may have ended just as the wait ran out.
    if (!Is_Container_Running(c, nullptr)) return true;
    const bool killed = c->stop(c) || !Is_Container_Running(c, nullptr);
    const char *end = killed ? "was killed" : "could not be killed either";
    if (signalled)
        Add_Stop_Notice("container \"%s\" did not halt within %d s of its halt signal and %s", c->name, wait_s, end);
    else
        Add_Stop_Notice("container \"%s\" could not be sent its halt signal and %s", c->name, end);
    return killed;
}

void Wait_For_Thaw(const char *name)
{
    if (Wait_Unfrozen(name, kFreezeWaitMs)) return;
    Cancel_Backup_Job(name);
    if (!Wait_Unfrozen(name, kCancelledFreezeWaitMs))
        Add_Stop_Notice("container \"%s\" was still held frozen by its backup", name);
}

}  // namespace

int Open_Container_To_Stop(const char *name, lxc_container **handle)
{
    if (!name || !handle) return -ENODATA;
    if (Get_Container(name, handle) == 0) return 0;
    // Not defined (its folder or configuration gone): still stopped when
    // root's monitor runs it.
    if (Is_Monitor_Root(LXC_PATH, name) != 1) return -ENODATA;
    lxc_container *c = lxc_container_new(name, LXC_PATH);
    if (!c) return -ENODATA;
    *handle = c;
    return 0;
}

bool Halt_Container(lxc_container *c, int wait_s)
{
    if (!c) return false;
    // Only root's monitor is asked for the init to signal.
    if (!Is_Container_Running(c, nullptr)) return true;
    Wait_For_Thaw(c->name);
    Take_Running_Halt_Signal(c);
    const double start = Now();
    if (c->shutdown(c, wait_s)) return true;
    // LXC tells a wait that ran out from a signal it could not send only by
    // the time it took.
    return Kill_Unhalted(c, Now() - start + 1 >= wait_s, wait_s);
}

void Halt_Containers(lxc_container *const *handles, int n, int wait_s)
{
    if (!handles || n <= 0) return;
    own::Mem<bool> sent(static_cast<bool *>(calloc(static_cast<size_t>(n), sizeof(bool))));
    if (!sent) {
        // No room to wait side by side: one after another.
        for (int i = 0; i < n; ++i) Halt_Container(handles[i], wait_s);
        return;
    }
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        lxc_container *c = handles[i];
        if (!c || !Is_Container_Running(c, nullptr)) continue;
        Wait_For_Thaw(c->name);
        Take_Running_Halt_Signal(c);
        // A wait of 0: the signal only.
        sent.get()[i] = c->shutdown(c, 0);
    }
    const double end = start + wait_s;
    for (int i = 0; i < n; ++i) {
        lxc_container *c = handles[i];
        if (!c || !Is_Container_Running(c, nullptr)) continue;
        int left = static_cast<int>(ceil(end - Now()));
        if (sent.get()[i] && left > 0 && c->wait(c, "STOPPED", left)) continue;
        Kill_Unhalted(c, sent.get()[i], wait_s);
    }
}

const char *Get_Stop_Notices(void) { return notices; }

void Clear_Stop_Notices(void) { notices[0] = '\0'; }
