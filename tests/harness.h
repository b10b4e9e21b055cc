// Test harness: every test runs in its own mount and network namespace, with
// fresh tmpfs over the app folder, the lock folder and the platform's state
// folder (sessions, network state), and its own /etc (an overlay: its
// /etc/nas.conf, its accounts with the administrator "admin"), so the app's
// fixed paths are used as they stand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _T_NAT_INFO_;

namespace pt {

constexpr const char *kApp = "/usr/local/Vantmere/pellucor";
// Root's subordinate ids in every sandbox: containers get 65536-id blocks of it.
constexpr unsigned kIdBase = 1000000000;
constexpr unsigned kIdCount = 16 * 65536;

// Enters the namespaces and lays out the empty app folder (etc/, containers/).
// Whatever the test leaves running in its network namespace (a daemon such as
// the NAT network's DHCP server) is killed once the test process ends.
void Enter_Sandbox();

void Write_File(const std::string &path, const std::string &text, unsigned mode = 0644);
std::string Read_File(const std::string &path);
bool Exists(const std::string &path);
// The names in a folder (without "." and ".."), sorted; empty when unreadable.
std::vector<std::string> List_Dir(const std::string &dir);
void Make_Dirs(const std::string &path);
// Runs argv (no shell); fails the test when it exits non-zero unless allowed.
int Run(const std::vector<std::string> &argv, bool must_succeed = true);
// Everything fd gives until its end; fd is closed.
std::string Read_To_End(int fd);
// stdout of argv (no shell); stderr dropped.
std::string Capture(const std::vector<std::string> &argv);
// The inode number of path; 0 when it can't be read.
ino_t Inode(const std::string &path);
// lstat of path; fails the test when there is nothing there.
struct stat Lstat(const std::string &path);
// True when the named lock can be taken at once (it is then let go).
bool Lock_Free(const std::string &name);
// A NAT setting for interface on the given network.
_T_NAT_INFO_ Nat(bool on, const char *interface, const char *address = "10.172.5.1",
                 const char *netmask = "255.255.255.0");

// A catalog section: name, Display, Download_Url, Support_HDMI.
struct Entry {
    std::string name, display, url, hdmi;
};
void Write_Catalog(const std::vector<Entry> &entries);
// The container folder with a settings file (and nothing else).
void Write_Settings(const std::string &name, const std::string &net = "eth0", int hdmi = 0, int vnc = 0,
                    int autostart = 0, int share = 0);

// A stand-in NAS interface: veth "name" (peer "name-peer") up, optionally with
// the bridge "name-br" holding it.
void Make_Nas_Interface(const std::string &name, bool with_bridge);
// A container folder (LXC config including its net and share fragments) without
// a root filesystem: what an install fills.
void Make_Container_Folder(const std::string &name, const std::string &link_bridge = "eth0-br",
                           const std::string &address = "10.172.5.2/24");
// A bootable busybox container under the lxc path, linked to link_bridge at
// the given address.
void Make_Busybox_Container(const std::string &name, const std::string &link_bridge = "eth0-br",
                            const std::string &address = "10.172.5.2/24");
// Exit status of sh -c script run as root inside the running container name
// (every output in out when asked for).
int In_Container(const std::string &name, const std::string &script, std::string *out = nullptr);
// The share-enable / share-disable templates under etc/default.
void Write_Share_Templates();
// Replaces the test's /etc/nas.conf.
void Write_Nas_Conf(const std::string &text);

// Adds a NAS account to the test's own account files with the account tools:
// password as given (none: no password can match), in the group "sudo" (the
// default administrators group) when admin.
void Add_Account(const std::string &name, const std::string &password, bool admin);
// Sets the password of an account of the test's (chpasswd).
void Set_Password(const std::string &name, const std::string &password);

// The system log as the test's programs write it: a datagram socket of the
// test's own bound over /dev/log (an empty file is made there first when the
// machine has none, as a mount point).
// A thread takes every message as it comes: a full socket would hold the
// writers up.
class System_Log {
public:
    System_Log();
    ~System_Log();
    System_Log(const System_Log &) = delete;
    System_Log &operator=(const System_Log &) = delete;
    // Every message received so far and not yet taken, one per line.
    std::string Take();

private:
    void Receive();
    void Drain();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

struct Cgi_Result {
    std::string out;  // all of stdout
    int status = -1;  // exit status
};
// A child process that holds the named lock until it is killed; its pid once
// the lock is held.
pid_t Hold_Lock_Elsewhere(const char *name);
// A fresh login session token for the app.
std::string Login(const char *app = "pellucor");
// Runs the real pellucor-cgi. method "GET" puts params in QUERY_STRING, "POST"
// sends them as a urlencoded body. cookie empty: no session.
// The anti-forgery header: the session's own (as the page sends it), none, or
// a wrong one (as a cross-site request would fare).
enum class Csrf { Send, Omit, Wrong };
Cgi_Result Cgi(const std::string &params, const std::string &cookie, const std::string &method = "GET",
               Csrf csrf = Csrf::Send);
// The standard response header block.
extern const char *const kHeader;
// The CGI's success reply, and its failure reply for code and msg (header
// false: the body alone).
extern const std::string kOk;
std::string Err(int code, const char *msg, bool header = true);
// Starts the real pellucor-cgi on a GET of query with the session's cookie
// and anti-forgery header, stdin from /dev/null, stdout on out_fd and stderr
// on err_fd (-1: /dev/null), with env added; its pid. The caller reaps it.
pid_t Start_Cgi(const std::string &query, const std::string &cookie, const std::string &csrf, int out_fd, int err_fd,
                const std::vector<std::pair<std::string, std::string>> &env = {});

// A member of name's entry in the install progress file, as JSON text ("" when
// absent).
std::string Progress_Member(const std::string &name, const std::string &key);
// get-progress for name, every 0.1 s, until its "status" is one of until or
// seconds pass; the last reply.
std::string Wait_Progress(const std::string &cookie, const char *name, std::initializer_list<const char *> until,
                          int seconds = 90);

// True while LXC sees the container running.
bool Running(const std::string &name);
// The same for a container that may no longer be defined (its folder gone).
bool Runs_Undefined(const std::string &name);
// The build tree the tests run from (<build>/tests/<binary>).
std::string Build_Dir();
struct Program_Result {
    int status = -1;  // exit status; 128 when it did not exit
    std::string out, err;
};
// Runs one of the app's programs, by its path under the build tree, with
// args; collects what it wrote to stdout and stderr.
Program_Result Run_Program(const std::string &program, const std::vector<std::string> &args);

// tests/http_server.py as a child process on 127.0.0.1 (a free port), inside
// the test's namespaces, serving kRoot and logging request paths to kLog.
// With cert and key it speaks HTTPS.
class Http_Server {
public:
    static constexpr const char *kRoot = "/tmp/pellucor-test/www";
    static constexpr const char *kLog = "/tmp/pellucor-test/requests.log";
    explicit Http_Server(const std::string &cert = "", const std::string &key = "");
    ~Http_Server();
    Http_Server(const Http_Server &) = delete;
    Http_Server &operator=(const Http_Server &) = delete;
    int Port() const { return port_; }
    std::string Url(const std::string &path, const char *scheme = "http") const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace pt

// Fixture for tests that need the sandbox.
class Sandboxed : public ::testing::Test {
protected:
    void SetUp() override { pt::Enter_Sandbox(); }
};

namespace pt {

// A test certificate authority, made with openssl in the sandbox, and
// server certificates it signed: one for 127.0.0.1 and localhost, one for
// another host name only. Trust() makes it the system's only trust anchor
// (the sandbox's own /etc/ssl/certs/ca-certificates.crt, which libcurl reads
// by default), so the programs under test verify against it as they would
// against the public CAs.
struct Test_Ca {
    static constexpr const char *kDir = "/tmp/pellucor-test/ca";
    std::string ca_cert = std::string(kDir) + "/ca.pem";
    std::string server_pem = std::string(kDir) + "/server.pem";  // cert and key, for 127.0.0.1
    std::string other_pem = std::string(kDir) + "/other.pem";    // cert and key, for other.invalid
    Test_Ca();
    void Trust() const;
};

// lighttpd serving root over HTTPS (pem: certificate and key) on 127.0.0.1
// at a free port, with an access log of "path status" lines at kLog; extra
// is added to its configuration (redirects, say).
class Https_Server {
public:
    static constexpr const char *kLog = "/tmp/pellucor-test/https-access.log";
    Https_Server(const std::string &root, const std::string &pem, const std::string &extra = "");
    ~Https_Server();
    Https_Server(const Https_Server &) = delete;
    Https_Server &operator=(const Https_Server &) = delete;
    int Port() const { return port_; }
    // https://127.0.0.1:PORT (no slash at its end)
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace pt
