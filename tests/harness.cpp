/*
 * Gives a test process private mount and network namespaces, fills them with accounts, settings
 * and containers, and runs the programs under test there. Enter_Sandbox has to come before the
 * fixtures: it puts tmpfs and overlay mounts over the paths they write to, and a failed step there
 * aborts the process through Must. Later helpers mostly report through gtest or their return
 * value. Login remembers the token that belongs to each cookie, and Cgi looks it up to send both.
 * The log and server classes own a thread or a child process and end it in their destructors.
 */
#include "harness.h"

#include <json-c/json.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <lxc/lxccontainer.h>

#include "file_lock.h"
#include "korvane_linux.h"
#include "nas_net.h"
#include "session_store.h"

namespace pt {

const char *const kHeader = "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n\r\n";
const std::string kOk = std::string(kHeader) + "{ \"success\": true }\n";

// The spacing is part of the result, since tests can compare it with a whole reply. msg goes in
// unescaped, so it must hold no quotes or backslashes.
std::string Err(int code, const char *msg, bool header)
{
    return std::string(header ? kHeader : "") + "{ \"success\": false, \"error_code\": " + std::to_string(code) +
           ", \"error_msg\": \"" + msg + "\" }\n";
}

namespace {

// Aborts instead of failing a gtest assertion, so no test goes on in a half-built sandbox and
// touches the real machine. The condition should be the failing call itself, so that errno still
// belongs to it.
void Must(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "sandbox: %s: %s\n", what, strerror(errno));
        abort();
    }
}

// Covers whatever the machine has at path with an empty file system that vanishes together with
// the mount namespace.
void Tmpfs(const char *path, const char *opts)
{
    Make_Dirs(path);
    Must(mount("tmpfs", path, "tmpfs", 0, opts) == 0, path);
}

void Append(const char *path, const std::string &line)
{
    std::ofstream f(path, std::ios::app);
    f << line;
    Must(f.good(), path);
}

// The administrator every test's sessions belong to: in the group "sudo"
// (the default administrators group), no password. Written into the account
// files directly: the account tools would cost every test their start-up.
void Add_Test_Admin()
{
    std::string group = Read_File("/etc/group");
    // The second test catches a match on the very first line, which has no newline before it.
    Must(group.find("\nadmin:") == std::string::npos && group.rfind("admin:", 0) != 0, "a group \"admin\" exists");
    Must(Read_File("/etc/passwd").find("\nadmin:") == std::string::npos, "a user \"admin\" exists");
    Append("/etc/passwd", "admin:x:64999:64999:test administrator:/nonexistent:/usr/sbin/nologin\n");
    Append("/etc/shadow", "admin:*:19000:0:99999:7:::\n");
    size_t at = group.find("\nsudo:");
    if (at == std::string::npos) {
        group += "sudo:x:27:admin\n";
    } else {
        size_t end = group.find('\n', at + 1);
        // A group line ends in its member list. "sudo:x:27:" ends in a colon and becomes
        // "sudo:x:27:admin"; "sudo:x:27:joe" needs the comma and becomes "sudo:x:27:joe,admin".
        bool empty = group[end - 1] == ':';
        group.insert(end, empty ? "admin" : ",admin");
    }
    group += "admin:x:64999:\n";
    Write_File("/etc/group", group);
}

// The app's account for what containers write into the shared folder, as
// the install step makes it (a system account with a group of its own),
// unless the machine has it already.
void Add_Share_Account()
{
    if (Read_File("/etc/passwd").find("\npellucor-share:") != std::string::npos) return;
    Append("/etc/passwd", "pellucor-share:x:64990:64990:pellucor shared folder:/nonexistent:/usr/sbin/nologin\n");
    Append("/etc/shadow", "pellucor-share:!:19000::::::\n");
    Append("/etc/group", "pellucor-share:x:64990:\n");
}

// The machine's cgroup file systems under /sys/fs/cgroup, as mountinfo
// lists them: mount point, type, options.
struct Cgroup_Mount {
    std::string point, type, options;
};
std::vector<Cgroup_Mount> Cgroup_Mounts()
{
    // A line such as "36 25 0:31 / /sys/fs/cgroup/memory rw shared:9 - cgroup cgroup rw,memory"
    // gives the point /sys/fs/cgroup/memory, the type cgroup and the options "memory".
    std::vector<Cgroup_Mount> found;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point, word;
        fields >> id >> parent >> numbers >> root >> point;
        // The trailing slash in the prefix keeps out siblings whose names merely start the same
        // way.
        if (point != "/sys/fs/cgroup" && point.rfind("/sys/fs/cgroup/", 0) != 0) continue;
        // The number of optional fields before the lone "-" varies from line to line, so the type
        // can't be found by position.
        while (fields >> word && word != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        std::string options;
        std::istringstream words(super);
        // mount(2) takes read-only as a flag, not as part of the option string, so these two words
        // are left out.
        while (std::getline(words, word, ','))
            if (word != "rw" && word != "ro") options += (options.empty() ? "" : ",") + word;
        found.push_back({point, type, options});
    }
    return found;
}

// Shows the sandbox's fresh sysfs the machine's cgroups again: LXC confines
// containers (their device rules among the rest) only where it finds them,
// and refuses to start one whose rules it can't set.
void Show_Cgroups(const std::vector<Cgroup_Mount> &mounts)
{
    // Goes in the order mountinfo listed them. Where a tmpfs carries the other hierarchies it must
    // be mounted first: Make_Dirs then creates their mount points inside it, and a later tmpfs
    // would hide them.
    for (const Cgroup_Mount &m : mounts) {
        Make_Dirs(m.point);
        const char *options = m.type == "tmpfs" ? "mode=0755" : m.options.c_str();
        Must(mount(m.type.c_str(), m.point.c_str(), m.type.c_str(), 0, options) == 0, m.point.c_str());
    }
}

// A new network namespace starts with its loopback interface down, so nothing could reach the
// loopback servers. The flags are read first so that setting IFF_UP keeps the others.
void Lo_Up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Must(s >= 0, "socket");
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    Must(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS");
    ifr.ifr_flags |= IFF_UP;
    Must(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS");
    close(s);
}

// Kills every process but this one in this network namespace.
void End_Namespace_Peers()
{
    // Device and inode number of the ns/net file together identify a namespace; two processes
    // share it when both match.
    struct stat own;
    if (stat("/proc/self/ns/net", &own) != 0) return;
    // Scans again after each pass that killed something, as a process may fork while the scan
    // runs. It stops at the first pass that finds nobody, or after 100 passes.
    for (int pass = 0; pass < 100; ++pass) {
        bool found = false;
        DIR *d = opendir("/proc");
        if (!d) return;
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            // Leaves only process folders: for a name like "self", strtol stops at the first
            // letter and *end isn't the terminator.
            if (*end || pid <= 0 || pid == getpid()) continue;
            // Pinned first, so a recycled id is never hit.
            int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) continue;
            struct stat ns;
            std::string path = std::string("/proc/") + e->d_name + "/ns/net";
            if (stat(path.c_str(), &ns) == 0 && ns.st_dev == own.st_dev && ns.st_ino == own.st_ino) {
                syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                found = true;
            }
            close(fd);
        }
        closedir(d);
        if (!found) return;
        usleep(10000);
    }
}

// A daemon that a test leaves behind (the NAT network's DHCP server outlives
// its caller by design) would keep the test's namespaces alive for ever. A
// watcher ends whatever is left in the network namespace once the test
// process has ended, however it ended.
void Watch_Leftovers()
{
    // Opened before the fork, while getpid() still names the test. The child inherits the
    // descriptor.
    int test = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    Must(test >= 0, "pidfd_open");
    pid_t pid = fork();
    Must(pid >= 0, "fork");
    if (pid > 0) {
        close(test);
        return;
    }
    setsid();  // out of reach of signals to the test's process group
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Moves the pidfd to a known number, so that everything from 4 up can be closed in one call.
    dup2(test, 3);
    close_range(4, ~0U, 0);  // holds no pipe of the test runner open
    // A pidfd becomes readable when its process ends, whether by exit or by a signal. Only an
    // interrupted poll is repeated.
    pollfd p{3, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    End_Namespace_Peers();
    // Skips the exit handlers and the buffered output this child copied from the test.
    _exit(0);
}

}  // namespace

// Results of mkdir are ignored, so existing folders are fine and a real failure shows only when
// the path is used. The path is taken from the root even without a leading slash: "run/x" creates
// /run and /run/x.
void Make_Dirs(const std::string &path)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}

void Enter_Sandbox()
{
    Must(geteuid() == 0, "tests must run as root");
    // The mount points must exist before we leave the host's view.
    Make_Dirs(kApp);
    Make_Dirs("/run/pellucor");
    Make_Dirs("/var/lib/nas");

    // From here on, mounts and interfaces belong to this process and its children alone.
    Must(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
    // Without this, mounts made below could propagate back to the machine where / is a shared
    // mount.
    Must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // LXC looks at bridges through sysfs, which must show this namespace.
    const std::vector<Cgroup_Mount> cgroups = Cgroup_Mounts();
    // The cgroup list above must be read before this mount, which hides the old /sys and all that
    // is mounted below it.
    Must(mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0, "sysfs");
    Show_Cgroups(cgroups);
    // The test's own /etc (NAS settings, accounts, PAM services, subordinate
    // ids): an overlay whose changes land in a tmpfs, where the account tools
    // work as on the NAS.
    Tmpfs("/tmp/pellucor-etc", "mode=0700");
    Make_Dirs("/tmp/pellucor-etc/upper");
    Make_Dirs("/tmp/pellucor-etc/work");
    // An overlay needs its upper and work folders on the same file system, so both lie in the one
    // tmpfs.
    Must(mount("overlay", "/etc", "overlay", 0,
               "lowerdir=/etc,upperdir=/tmp/pellucor-etc/upper,workdir=/tmp/pellucor-etc/work") == 0,
         "/etc overlay");
    // Accounts are written only once the overlay is up; earlier, they would land in the machine's
    // real /etc.
    Add_Test_Admin();
    Add_Share_Account();
    Tmpfs(kApp, "mode=0755");
    Tmpfs("/run/pellucor", "mode=0700");
    Tmpfs("/var/lib/nas", "mode=0755");
    // Scratch space for the helpers below, among them the log socket and the captured output of
    // programs.
    Tmpfs("/tmp/pellucor-test", "mode=0700");
    Write_File("/etc/nas.conf", "[Basic]\n");
    // Root's subordinate ids, from which containers get their blocks.
    for (const char *ids : {"/etc/subuid", "/etc/subgid"})
        Write_File(ids, std::string("root:") + std::to_string(kIdBase) + ":" + std::to_string(kIdCount) + "\n");
    Make_Dirs(std::string(kApp) + "/etc/default");
    Make_Dirs(std::string(kApp) + "/containers");
    Lo_Up();
    // Must follow the unshare above: the watcher kills whatever shares its network namespace, and
    // in the original one that would be the machine's own processes.
    Watch_Leftovers();
}

// Replaces the whole file; its folder must already exist. The mode is set afterwards with chmod,
// so neither the umask nor the mode of an earlier file affects the outcome.
void Write_File(const std::string &path, const std::string &text, unsigned mode)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(f.good()) << path;
    f << text;
    f.close();
    chmod(path.c_str(), mode);
}

// A missing or unreadable file gives an empty string, the same as an empty file; use Exists where
// the difference matters.
std::string Read_File(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Sorted because readdir promises no order, so results can be compared directly. A folder that
// can't be opened gives an empty list.
std::vector<std::string> List_Dir(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Looks argv[0] up in PATH and waits for it. Standard output is dropped, while errors stay visible
// in the test's output. The result is the exit code, 127 if the program couldn't be executed, or
// 128 for death by any signal.
int Run(const std::vector<std::string> &argv, bool must_succeed)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (must_succeed) {
        EXPECT_EQ(rc, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
    }
    return rc;
}

// Writes one section per entry and replaces the whole catalog. The etc folder it goes into comes
// from Enter_Sandbox.
void Write_Catalog(const std::vector<Entry> &entries)
{
    std::string text;
    for (const auto &e : entries)
        text += "[" + e.name + "]\nDisplay = " + e.display + "\nDownload_Url = " + e.url +
                "\nSupport_HDMI = " + e.hdmi + "\n";
    Write_File(std::string(kApp) + "/etc/containers.conf", text);
}

void Write_Settings(const std::string &name, const std::string &net, int hdmi, int vnc, int autostart, int share)
{
    std::string dir = std::string(kApp) + "/containers/" + name;
    Make_Dirs(dir);
    Write_File(dir + "/container.conf",
               "[Setting]\nNET=" + net + "\nHDMI=" + std::to_string(hdmi) + "\nVNC_REMOTE=" + std::to_string(vnc) +
                   "\nAUTO_START=" + std::to_string(autostart) + "\nSHARE_FOLDER=" + std::to_string(share) + "\n");
}

// A veth end has a carrier only while its peer is up, so both are raised. Linux limits interface
// names to 15 characters, which leaves 10 for name once "-peer" is added.
void Make_Nas_Interface(const std::string &name, bool with_bridge)
{
    Run({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "-peer"});
    Run({"ip", "link", "set", name, "up"});
    Run({"ip", "link", "set", name + "-peer", "up"});
    if (with_bridge) {
        Run({"ip", "link", "add", name + "-br", "type", "bridge"});
        Run({"ip", "link", "set", name, "master", name + "-br"});
        Run({"ip", "link", "set", name + "-br", "up"});
    }
}

// Writes the configuration only; the rootfs folder it points to is left to the caller, as
// Make_Busybox_Container does. The address goes into the LXC setting unchanged, so it needs the
// form LXC expects.
void Make_Container_Folder(const std::string &name, const std::string &link_bridge, const std::string &address)
{
    std::string dir = std::string(kApp) + "/containers/" + name;
    Make_Dirs(dir);
    Write_Share_Templates();
    // The link and the shared folder come from the net and share fragments,
    // which the app rewrites before every start.
    Write_File(dir + "/config", "lxc.uts.name = " + name + "\nlxc.rootfs.path = dir:" + dir +
                                    "/rootfs\nlxc.apparmor.profile = unconfined\nlxc.init.cmd = /init\n"
                                    "lxc.mount.auto = proc:mixed sys:ro\nlxc.autodev = 1\n"
                                    "lxc.net.0.type = veth\nlxc.net.0.flags = up\nlxc.net.0.name = eth0\n"
                                    "lxc.net.0.ipv4.address = " +
                                    address + "\nlxc.include = " + dir + "/net\nlxc.include = " + dir + "/share\n");
    // First versions of the two fragments, so the lxc.include lines in config have files to read
    // before the app has written its own.
    Write_File(dir + "/net", "lxc.net.0.link = " + link_bridge + "\n");
    Write_File(dir + "/share", "# no shared folder\n");
}

void Make_Busybox_Container(const std::string &name, const std::string &link_bridge, const std::string &address)
{
    Make_Container_Folder(name, link_bridge, address);
    std::string rootfs = std::string(kApp) + "/containers/" + name + "/rootfs";
    for (const char *sub : {"/bin", "/proc", "/sys", "/dev", "/tmp", "/etc"}) Make_Dirs(rootfs + sub);
    // The rootfs gets no libraries, so the machine's busybox has to be a static build.
    Run({"cp", "/bin/busybox", rootfs + "/bin/busybox"});
    // A relative target resolves beside the link, both inside the container and when seen from
    // outside.
    symlink("busybox", (rootfs + "/bin/sh").c_str());
    // Like a real init, end on SIGTERM and on the halt signal LXC sends by
    // default (a PID 1 has no default action for either), at once: the wait
    // is cut short by the trap.
    Write_File(rootfs + "/init", "#!/bin/sh\ntrap 'exit 0' TERM PWR\nwhile true; do sleep 1 & wait $!; done\n", 0755);
}

// Attaches to a running container and runs script with its shell. The result is LXC's wait status,
// not an exit code: a script ending in "exit 1" gives 256. A failure to attach gives -1.
int In_Container(const std::string &name, const std::string &script, std::string *out)
{
    lxc_container *c = lxc_container_new(name.c_str(), (std::string(kApp) + "/containers").c_str());
    if (!c) return -1;
    const std::string file = "/tmp/pellucor-test/in-container.out";
    int fd = open(out ? file.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    lxc_attach_options_t opts = LXC_ATTACH_OPTIONS_DEFAULT;
    // Both streams share one descriptor and so one file offset: error text appears in out between
    // the normal output and doesn't overwrite it.
    opts.stdout_fd = fd;
    opts.stderr_fd = fd;
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int status = c->attach_run_wait(c, &opts, argv[0], argv);
    close(fd);
    lxc_container_put(c);
    if (out) *out = Read_File(file);
    return status;
}

// Supplies the two variants of a container's share fragment. In the mount entry, "mnt/share" has
// no leading slash because LXC takes it relative to the container's root.
void Write_Share_Templates()
{
    std::string d = std::string(kApp) + "/etc/default";
    Make_Dirs(d);
    Make_Dirs(std::string(kApp) + "/share");
    Write_File(d + "/share-enable",
               "lxc.mount.entry = " + std::string(kApp) + "/share mnt/share none bind,create=dir,nosuid,nodev 0 0\n");
    Write_File(d + "/share-disable", "# no shared folder\n");
}

void Write_Nas_Conf(const std::string &text) { Write_File("/etc/nas.conf", text); }

// Forks a process that takes the lock and then sleeps until a signal ends it. The caller gets its
// pid and must kill and reap it; -1 means that no lock is held.
pid_t Hold_Lock_Elsewhere(const char *name)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder == 0) {
        int h = -1;
        if (Get_File_Lock(name, 1000, h) != 0) _exit(1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    // The parent's write end must go first: if the child exits without the lock, the read below
    // then meets end of file and returns 0 where it would otherwise wait for ever.
    close(ready[1]);
    char c;
    bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held) {
        waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

void Add_Account(const std::string &name, const std::string &password, bool admin)
{
    std::vector<std::string> add = {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin"};
    // useradd takes the account name as its last argument, so the options are added before it.
    if (admin) add.insert(add.end(), {"--groups", "sudo"});
    add.push_back(name);
    Run(add);
    // With an empty password the account stays as useradd made it, with no usable password.
    if (!password.empty()) Set_Password(name, password);
}

// Feeds chpasswd one "name:password" line on standard input.
void Set_Password(const std::string &name, const std::string &password)
{
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        execlp("chpasswd", "chpasswd", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    std::string line = name + ":" + password + "\n";
    EXPECT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // chpasswd reads until end of input, so this must come before the wait. The child's own copy
    // of this end vanishes at exec through O_CLOEXEC.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "chpasswd " << name;
}

// Receives what programs in the sandbox send to syslog: a datagram socket in the scratch folder is
// bind-mounted over /dev/log, and a thread collects the messages.
System_Log::System_Log()
{
    const char *sock = "/tmp/pellucor-test/log.sock";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Must(fd_ >= 0, "log socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock);
    // bind refuses a path that exists, and closing a socket doesn't remove its file, so one from
    // an earlier instance has to go.
    unlink(sock);
    Must(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind log socket");
    struct stat st;
    // A bind mount needs something to cover, so an empty file is created on machines without
    // /dev/log.
    if (lstat("/dev/log", &st) != 0) {
        int f = open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f >= 0) close(f);
    }
    Must(mount(sock, "/dev/log", nullptr, MS_BIND, nullptr) == 0, "/dev/log");
    Must(pipe2(stop_, O_CLOEXEC) == 0, "pipe");
    // Started last, as the thread uses the socket and the stop pipe from its first moment.
    reader_ = std::thread([this] { Receive(); });
}

System_Log::~System_Log()
{
    umount2("/dev/log", MNT_DETACH);
    // Closing the write end makes poll in Receive report a hang-up, which ends the thread. The
    // descriptors it polls are closed only after the join.
    close(stop_[1]);
    reader_.join();
    close(stop_[0]);
    close(fd_);
}

// Called from both the reader thread and Take. The lock spans receiving and appending, so messages
// keep their order in text_. Each recv yields one datagram, cut at 4096 bytes, and becomes one
// line.
void System_Log::Drain()
{
    std::lock_guard<std::mutex> hold(mutex_);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        text_.append(buf, static_cast<size_t>(n)).push_back('\n');
}

void System_Log::Receive()
{
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (p[0].revents & POLLIN) Drain();
    }
}

// Drains the socket itself first, so messages already queued are included even if the reader
// thread hasn't woken yet. Each call returns only what came since the last one. Drain takes the
// same non-recursive mutex, so it must return before the lock here.
std::string System_Log::Take()
{
    Drain();
    std::lock_guard<std::mutex> hold(mutex_);
    std::string out;
    out.swap(text_);
    return out;
}

namespace {
// Anti-forgery token of each cookie Login handed out; Cgi sends it along.
std::map<std::string, std::string> g_csrf;
}  // namespace

// Creates the session directly in the store, without a password check. The returned "name=token"
// string is also the key into g_csrf, so it must reach Cgi unchanged for the token to be found.
std::string Login(const char *app)
{
    char token[33], csrf[33];
    EXPECT_EQ(Session_Create_With_Csrf("admin", app, 3600, token, csrf), 0);
    std::string cookie = std::string(SESSION_COOKIE_NAME "=") + token;
    g_csrf[cookie] = csrf;
    return cookie;
}

namespace {

// The CGI's environment as execve takes it. Made before the fork: a child
// of a process with threads (the system log's reader) must not allocate,
// since another thread may have held the allocator's lock at the fork.
struct Cgi_Env {
    std::vector<std::string> vars;
    std::vector<char *> envp;
    void Set(const std::string &name, const std::string &value) { vars.push_back(name + "=" + value); }
    // The pointers refer into vars, so a later Set can leave them dangling; call Get last, and
    // keep the object alive until the exec.
    char **Get()
    {
        envp.clear();
        for (std::string &v : vars) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        return envp.data();
    }
};

}  // namespace

// Runs the CGI program once, as a web server would, with an environment of just these variables
// and nothing inherited from the test. It returns the complete output and the exit status.
Cgi_Result Cgi(const std::string &params, const std::string &cookie, const std::string &method, Csrf csrf_mode)
{
    Cgi_Env env;
    env.Set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    env.Set("GATEWAY_INTERFACE", "CGI/1.1");
    env.Set("REQUEST_METHOD", method);
    if (!cookie.empty()) env.Set("HTTP_COOKIE", cookie);
    // A cookie that Login didn't hand out has no entry, so no token is sent for it. With
    // Csrf::Wrong the fixed value replaces the real token.
    auto csrf = g_csrf.find(cookie);
    if (csrf != g_csrf.end() && csrf_mode == Csrf::Send) env.Set(SESSION_CSRF_HEADER_VAR, csrf->second);
    if (csrf_mode == Csrf::Wrong) env.Set(SESSION_CSRF_HEADER_VAR, "0123456789abcdef0123456789abcdef");
    if (method == "POST") {
        env.Set("CONTENT_TYPE", "application/x-www-form-urlencoded");
        env.Set("CONTENT_LENGTH", std::to_string(params.size()));
        env.Set("QUERY_STRING", "");
    } else {
        env.Set("QUERY_STRING", params);
    }
    char **envp = env.Get();
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        char *const argv[] = {const_cast<char *>("pellucor-cgi"), nullptr};
        execve(PELLUCOR_CGI_PATH, argv, envp);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (method == "POST") {
        ssize_t w = write(in[1], params.data(), params.size());
        (void)w;
    }
    // Ends the CGI's input. For other methods than POST nothing was written, so it sees an empty
    // body.
    close(in[1]);
    Cgi_Result r;
    // Read before the wait: a reply larger than the pipe's buffer would otherwise block the CGI
    // while the test waits for it to exit.
    r.out = Read_To_End(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Unlike Run, this keeps the signal number: a segmentation fault, signal 11, gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Starts the Python server from the folder of this source file, so the source tree must still be
// where it was compiled. The certificate and key are passed on only if cert isn't empty.
Http_Server::Http_Server(const std::string &cert, const std::string &key)
{
    std::string file = __FILE__;
    std::string script = file.substr(0, file.rfind('/')) + "/http_server.py";
    Make_Dirs(kRoot);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        std::vector<const char *> argv = {"python3", script.c_str(), kRoot, kLog};
        if (!cert.empty()) {
            argv.push_back(cert.c_str());
            argv.push_back(key.c_str());
        }
        argv.push_back(nullptr);
        execvp("python3", const_cast<char **>(argv.data()));
        _exit(127);
    }
    // With the parent's copy closed, a script that dies early gives end of file here and no
    // endless wait.
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    // The first line the script prints is its port, so the constructor returns only after that
    // line. If none came, the port is 0.
    port_ = atoi(line.c_str());
}

Http_Server::~Http_Server()
{
    // The check matters beyond tidiness: a failed fork leaves -1, and kill with -1 signals every
    // process it may reach.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// path must bring its own leading slash.
std::string Http_Server::Url(const std::string &path, const char *scheme) const
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Goes through the app's own lookup, so a container that Get_Container doesn't find counts as not
// running.
bool Running(const std::string &name)
{
    lxc_container *c = nullptr;
    if (Get_Container(name.c_str(), &c) != 0) return false;
    bool running = c->is_running(c);
    lxc_container_put(c);
    return running;
}

// Asks LXC directly by name and folder, without the app's lookup that Running depends on.
bool Runs_Undefined(const std::string &name)
{
    lxc_container *c = lxc_container_new(name.c_str(), (std::string(kApp) + "/containers").c_str());
    if (!c) return false;
    bool running = c->is_running(c);
    lxc_container_put(c);
    return running;
}

// Cuts two components off the test's own path: /b/tests/t gives /b. The test binary must therefore
// lie exactly one folder below the build directory.
std::string Build_Dir()
{
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

// Takes a path relative to the build directory and waits for the program to end. Both outputs go
// to fixed scratch files that each call overwrites, so calls must not overlap.
Program_Result Run_Program(const std::string &program, const std::vector<std::string> &args)
{
    std::string binary = Build_Dir() + "/" + program;
    const std::string out_path = "/tmp/pellucor-test/program-out", err_path = "/tmp/pellucor-test/program-err";
    std::vector<char *> argv;
    // Keeps what follows the last slash. Without a slash, rfind gives npos, adding 1 wraps to 0,
    // and the whole string is kept.
    std::string name = program.substr(program.rfind('/') + 1);
    argv.push_back(const_cast<char *>(name.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Program_Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    r.out = Read_File(out_path);
    r.err = Read_File(err_path);
    return r;
}

// Takes over fd and closes it, so the caller must not. A read error ends the text just as end of
// file does.
std::string Read_To_End(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Returns standard output only. Error output and the exit code are dropped, so a missing program
// looks like one that printed nothing.
std::string Capture(const std::vector<std::string> &argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text = Read_To_End(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// Follows symbolic links, unlike Lstat below. 0 means the path couldn't be examined.
ino_t Inode(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct stat Lstat(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Finds out by taking the lock and giving it back, so it holds the lock for a moment itself, and
// the answer describes only that moment.
bool Lock_Free(const std::string &name)
{
    int handle = -1;
    if (Get_File_Lock(name.c_str(), 0, handle) != 0) return false;
    Release_File_Lock(handle);
    return true;
}

_T_NAT_INFO_ Nat(bool on, const char *interface, const char *address, const char *netmask)
{
    _T_NAT_INFO_ n;
    // Clears the fields and padding not set below; the strings are cut to fit their fields and
    // stay terminated.
    memset(&n, 0, sizeof n);
    n.enable = on ? 1 : 0;
    snprintf(n.interface, sizeof n.interface, "%s", interface);
    snprintf(n.address, sizeof n.address, "%s", address);
    snprintf(n.netmask, sizeof n.netmask, "%s", netmask);
    return n;
}

// Starts the CGI without waiting, for tests that act while it runs. The caller reaps the pid and
// still owns out_fd and err_fd; a negative one means /dev/null. The token is passed in explicitly
// and not looked up by cookie.
pid_t Start_Cgi(const std::string &query, const std::string &cookie, const std::string &csrf, int out_fd, int err_fd,
                const std::vector<std::pair<std::string, std::string>> &env)
{
    Cgi_Env vars;
    for (const auto &v : env) vars.Set(v.first, v.second);
    vars.Set("REQUEST_METHOD", "GET");
    vars.Set("QUERY_STRING", query);
    vars.Set("HTTP_COOKIE", cookie);
    vars.Set(SESSION_CSRF_HEADER_VAR, csrf);
    char **envp = vars.Get();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out_fd >= 0 ? out_fd : null, 1);
        dup2(err_fd >= 0 ? err_fd : null, 2);
        char *const argv[] = {const_cast<char *>("pellucor-cgi"), nullptr};
        execve(PELLUCOR_CGI_PATH, argv, envp);
        _exit(127);
    }
    return pid;
}

// Returns the value as JSON text, so a string keeps its quotes while a number is just its digits.
// A missing file, entry or key gives an empty string.
std::string Progress_Member(const std::string &name, const std::string &key)
{
    std::string out;
    json_object *doc = json_tokener_parse(Read_File(std::string(kApp) + "/etc/download.json").c_str());
    json_object *entry = nullptr, *v = nullptr;
    if (doc && json_object_object_get_ex(doc, name.c_str(), &entry) &&
        json_object_object_get_ex(entry, key.c_str(), &v))
        out = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    // entry and v are borrowed from doc, so this single release covers them; out already has its
    // own copy of the text.
    json_object_put(doc);
    return out;
}

// Asks about ten times a second until the status is one of until. The time each request takes
// comes on top of seconds. On a timeout the last reply is returned, so the caller has to check it.
std::string Wait_Progress(const std::string &cookie, const char *name, std::initializer_list<const char *> until,
                          int seconds)
{
    std::string last;
    for (int i = 0; i < seconds * 10; ++i) {
        last = Cgi(std::string("act=get-progress&name=") + name, cookie).out;
        // Compares text, not parsed JSON, so it depends on the single space after the colon in the
        // reply.
        for (const char *u : until)
            if (last.find(std::string("\"status\": \"") + u + "\"") != std::string::npos) return last;
        usleep(100000);
    }
    return last;
}

}  // namespace pt

namespace pt {

namespace {

// A key and a certificate for san signed by the CA in dir, into pem.
void Sign_Server(const std::string &dir, const std::string &name, const std::string &san, const std::string &pem)
{
    const std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr", crt = dir + "/" + name + ".crt",
                      ext = dir + "/" + name + ".ext";
    Write_File(ext, "subjectAltName = " + san + "\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n");
    Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key, "-out", csr, "-subj", "/CN=" + name});
    // The extensions come from the ext file, as openssl doesn't copy them from the request here.
    // Without the alternative name, clients that check the host would refuse the certificate.
    Run({"openssl", "x509", "-req", "-in", csr, "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial",
         "-days", "2", "-out", crt, "-extfile", ext});
    // Certificate and key share one file, the form lighttpd's ssl.pemfile takes; the key is why
    // the mode is 0600.
    Write_File(pem, Read_File(crt) + Read_File(key), 0600);
}

}  // namespace

Test_Ca::Test_Ca()
{
    Make_Dirs(kDir);
    // This file is the last one made below, so its presence means the whole set exists and can be
    // shared by later instances.
    if (Exists(other_pem)) return;
    const std::string dir = kDir;
    Run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir + "/ca.key",
         "-out",
         ca_cert,
         "-days",
         "2",
         "-subj",
         "/CN=pellucor test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    Sign_Server(dir, "server", "IP:127.0.0.1,DNS:localhost", server_pem);
    // Signed by the same CA but for a name that isn't the server's: the chain is valid and only
    // the host name check fails.
    Sign_Server(dir, "other", "DNS:other.invalid", other_pem);
}

// Replaces the entire CA bundle, so programs using it accept this CA and no public one. Call it
// after Enter_Sandbox, so the change lands in the overlay and not in the machine's /etc.
void Test_Ca::Trust() const
{
    Make_Dirs("/etc/ssl/certs");
    Write_File("/etc/ssl/certs/ca-certificates.crt", Read_File(ca_cert));
}

// Writes a lighttpd configuration, starts the server on a free loopback port and returns once it
// accepts connections. extra is added at the end as further configuration lines.
Https_Server::Https_Server(const std::string &root, const std::string &pem, const std::string &extra)
{
    const std::string dir = "/tmp/pellucor-test/https";
    Make_Dirs(dir);
    Make_Dirs(root);
    // A free port: bind 0, read it back, let it go for lighttpd.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ADD_FAILURE() << "no free port";
        if (probe >= 0) close(probe);
        return;
    }
    port_ = ntohs(a.sin_port);
    // The port is free again until lighttpd binds it; in the private network namespace only the
    // test's own processes could take it meanwhile.
    close(probe);
    // Emptied so that the log holds this server's requests only. Each line is the path and the
    // status, such as "/a.xz 200".
    Write_File(kLog, "");
    Write_File(dir + "/lighttpd.conf", "server.document-root = \"" + root + "\"\nserver.bind = \"127.0.0.1\"\n" +
                                           "server.port = " + std::to_string(port_) +
                                           "\nserver.modules = (\"mod_openssl\", \"mod_accesslog\", \"mod_redirect\")\n"
                                           "ssl.engine = \"enable\"\nssl.pemfile = \"" +
                                           pem + "\"\nserver.errorlog = \"" + dir +
                                           "/error.log\"\nserver.stat-cache-engine = \"disable\"\n"
                                           "mimetype.assign = (\".xz\" => \"application/x-xz\", \".json\" => "
                                           "\"application/json\")\naccesslog.filename = \"" +
                                           kLog + "\"\naccesslog.format = \"%U %s\"\n" + extra + "\n");
    pid_ = fork();
    if (pid_ == 0) {
        execlp("lighttpd", "lighttpd", "-D", "-f", (dir + "/lighttpd.conf").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Ready once it accepts a connection.
    for (int i = 0; i < 200; ++i) {
        // getsockname stored the chosen port in a, so it serves as the address to try. With 200
        // tries 10 ms apart, the server has about two seconds.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (up) return;
        usleep(10000);
    }
    ADD_FAILURE() << "lighttpd did not come up: " << Read_File(dir + "/error.log");
}

Https_Server::~Https_Server()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace pt
