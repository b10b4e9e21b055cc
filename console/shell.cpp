#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <lxc/attach_options.h>
#include <lxc/lxccontainer.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "korvane_linux.h"

namespace console {

namespace {

// Root's shell and home from the container's own /etc/passwd, read as a
// file: the host's NSS modules must not load the container's libraries.
void Root_Account(char *shell, size_t shell_size, char *home, size_t home_size)
{
    snprintf(shell, shell_size, "/bin/sh");
    snprintf(home, home_size, "/root");
    FILE *f = fopen("/etc/passwd", "re");
    if (!f) return;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char *fields[7] = {};
        int n = 0;
        char *p = line;
        for (; n < 7; ++n) {
            fields[n] = p;
            char *colon = strchr(p, ':');
            if (!colon) break;
            *colon = '\0';
            p = colon + 1;
        }
        if (n < 6 || strcmp(fields[2], "0") != 0) continue;
        fields[6][strcspn(fields[6], "\r\n")] = '\0';
        if (fields[6][0] == '/' && access(fields[6], X_OK) == 0) snprintf(shell, shell_size, "%s", fields[6]);
        if (fields[5][0] == '/') snprintf(home, home_size, "%s", fields[5]);
        break;
    }
    fclose(f);
}

// Runs in the attached process, inside the container: a session of its own
// with the terminal as its controlling one (job control, ^C), signals as a
// fresh process has them, then the login shell.
int Run_Login_Shell(void *)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    setsid();
    ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    char shell[256], home[256];
    Root_Account(shell, sizeof shell, home, sizeof home);
    if (chdir(home) != 0 && chdir("/") != 0) _exit(126);
    clearenv();
    setenv("TERM", "xterm-256color", 1);
    setenv("HOME", home, 1);
    setenv("SHELL", shell, 1);
    setenv("USER", "root", 1);
    setenv("LOGNAME", "root", 1);
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // argv[0] "-name": the shell reads the login profile.
    const char *base = strrchr(shell, '/');
    char arg0[sizeof shell + 1];
    snprintf(arg0, sizeof arg0, "-%s", base ? base + 1 : shell);
    execl(shell, arg0, static_cast<char *>(nullptr));
    _exit(127);
}

}  // namespace

int Attach_Root_Shell(const std::string &name, unsigned short rows, unsigned short cols, Shell &out)
{
    lxc_container *raw = nullptr;
    if (Get_Container(name.c_str(), &raw) != 0 || !raw) return -ENOENT;
    own::Ptr<lxc_container, lxc_container_put> c(raw);
    int m = -1, s = -1;
    winsize size = {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (openpty(&m, &s, nullptr, nullptr, &size) != 0) return -errno;
    own::Fd master(m), slave(s);
    if (fcntl(m, F_SETFD, FD_CLOEXEC) != 0 || fcntl(s, F_SETFD, FD_CLOEXEC) != 0 || fcntl(m, F_SETFL, O_NONBLOCK) != 0)
        return -errno;

    lxc_attach_options_t options = LXC_ATTACH_OPTIONS_DEFAULT;
    options.attach_flags = LXC_ATTACH_DEFAULT;
    options.namespaces = -1;
    options.uid = 0;
    options.gid = 0;
    options.env_policy = LXC_ATTACH_CLEAR_ENV;
    options.stdin_fd = s;
    options.stdout_fd = s;
    options.stderr_fd = s;
    pid_t pid = -1;
    if (c->attach(c.get(), Run_Login_Shell, nullptr, &options, &pid) != 0 || pid <= 0) return -EIO;
    out.master = std::move(master);
    out.pid = pid;
    return 0;
}

void Resize_Terminal(int master, unsigned short rows, unsigned short cols)
{
    winsize size = {};
    size.ws_row = rows;
    size.ws_col = cols;
    ioctl(master, TIOCSWINSZ, &size);
}

}  // namespace console
