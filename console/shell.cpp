#include "shell.h"

#include <dirent.h>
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
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Runs in the shell's process, inside the container: a session of its own
// with the terminal as its controlling one (job control, ^C), signals as a
// fresh process has them, then the login shell. It dies with its keeper.
[[noreturn]] void Exec_Login_Shell()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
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

// The processes whose parent is this one, from the container's /proc.
std::vector<pid_t> Children()
{
    std::vector<pid_t> out;
    const pid_t self = getpid();
    DIR *dir = opendir("/proc");
    if (!dir) return out;
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        char path[64], line[512] = {};
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = fopen(path, "re");
        if (!f) continue;
        bool read = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        // "pid (comm) state ppid ...": comm may hold anything, the last ')' ends it.
        const char *paren = read ? strrchr(line, ')') : nullptr;
        char state = 0;
        long ppid = 0;
        if (paren && sscanf(paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return out;
}

// Kills everything the console started: as the subreaper of the console's
// processes, every one of them is a child of this process or becomes one
// when its own parent is killed, whatever sessions or groups it made.
void Kill_Tree()
{
    for (;;) {
        for (pid_t child : Children()) kill(child, SIGKILL);
        if (waitpid(-1, nullptr, __WALL) < 0 && errno == ECHILD) return;
    }
}

// The attached process: keeps the console's shell and what it starts. The
// shell ends with it (its parent-death signal); SIGHUP goes on to the shell;
// it ends the whole tree when the console service ends, however the service
// ended (its own parent-death signal, SIGTERM), and otherwise lives as long
// as the shell does, its exit status the shell's.
int Keep_Console(void *)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGTERM);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);
    // liblxc makes the attached process the leader of a session with the
    // terminal as its controlling one: let it go, for the shell's session
    // (the hangup that sends this process's group is ignored).
    signal(SIGHUP, SIG_IGN);
    ioctl(STDIN_FILENO, TIOCNOTTY);
    sigaddset(&wanted, SIGHUP);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);
    signal(SIGHUP, SIG_DFL);
    // A copy of the service's memory (other consoles' sessions): not for
    // the container's root to read, nor to dump.
    prctl(PR_SET_DUMPABLE, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The service is outside the container's PID namespace: its pid reads
    // 0 here, anything else is an init that took over from a service gone.
    if (getppid() != 0) return 1;
    pid_t shell = fork();
    if (shell < 0) return 126;
    if (shell == 0) Exec_Login_Shell();
    // Only the shell holds the terminal: its hangup reaches the shell alone.
    for (int fd = 0; fd < 3; ++fd) close(fd);
    for (;;) {
        int sig = sigwaitinfo(&wanted, nullptr);
        if (sig == SIGTERM) {
            Kill_Tree();
            return 129;
        }
        if (sig == SIGHUP) {
            // The service hangs the console up: the shell's jobs hear it as well.
            kill(-shell, SIGHUP);
            kill(shell, SIGHUP);
            continue;
        }
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
            if (pid != shell) continue;
            if (WIFSIGNALED(status)) {
                // The service tells a shell killed from one that ended.
                signal(WTERMSIG(status), SIG_DFL);
                sigset_t all;
                sigfillset(&all);
                sigdelset(&all, WTERMSIG(status));
                sigprocmask(SIG_SETMASK, &all, nullptr);
                raise(WTERMSIG(status));
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
    }
}

// The descriptors this process has open; false when they can't be listed.
bool Open_Fds(std::vector<int> &out)
{
    out.clear();
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return false;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') out.push_back(atoi(e->d_name));
    closedir(dir);
    return true;
}

// liblxc's attach (5.0) keeps the pidfd of the container's init that it
// asks the container's monitor for: one descriptor per console, for good.
void Close_Pidfds_Left_Since(const std::vector<int> &before)
{
    std::vector<int> now;
    if (!Open_Fds(now)) return;
    for (int fd : now) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && strcmp(target, "anon_inode:[pidfd]") == 0)
            close(fd);
    }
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
    // Unlisted before, every pidfd would look new: the other consoles' own
    // would be closed under them.
    std::vector<int> before;
    bool listed = Open_Fds(before);
    int rc = c->attach(c.get(), Keep_Console, nullptr, &options, &pid);
    if (listed) Close_Pidfds_Left_Since(before);
    if (rc != 0 || pid <= 0) return -EIO;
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
