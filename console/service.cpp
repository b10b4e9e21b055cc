// pellucor-console: the browser's console and desktop of a container. One
// event loop serves every console and desktop: the web server relays
// WebSocket connections to its unix socket, each is checked (host, origin,
// login session, anti-forgery token) before a root shell is attached to the
// container on a pseudo-terminal (/console/ws) or the connection is joined
// to the VNC server in the container's desktop folder (/desktop/ws). The
// service runs on its own (pellucor-console.service), not as the web
// server's child: a restart of the web server ends no shell, and the pages
// reattach.
//
//   pellucor-console [--listen PATH] [--linger SECONDS]
//
// --listen binds the socket (root only, mode 0600); without it the socket
// is standard input (socket activation).
// A page that goes away without ending its console (a reload, a lost
// connection) leaves the shell running with its scrollback for the linger
// time (60 s): the same page's console id and login session reattach to
// it. An explicit end (close code 1000) ends the shell at once. A console
// lives no longer than its login session: the session and its account are
// checked again every few seconds, and a session that no longer qualifies
// (logged out, expired, the account locked or no longer an administrator)
// ends its consoles.
// The names the NAS is known by come from NAS_HOST_NAMES (the web server's
// pattern, nas-web-hosts --lighttpd) when set, else from nas-web-hosts
// itself, read again now and then; without any no host is let in.
//
// Memory stays bounded whatever a client does: the output waiting for a
// slow reader stops the terminal's reading (its shell then waits, no other
// console does) and the client's (its pings wait too), input waiting for a
// busy terminal stops the socket's. Nothing typed or shown is ever logged.
//
// A desktop is a relay of bytes and nothing more: what the container's VNC
// server sends is framed for the browser unread, what the browser sends goes
// to the server. A server that floods is read only as fast as its browser
// takes it; one that sends garbage breaks only its own tab's viewer. The
// X session lives in the container: a page that goes away just closes its
// connection, and the next one finds the same session.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_gate.h"
#include "gate.h"
#include "scrollback.h"
#include "session_store.h"
#include "sha256.h"
#include "shell.h"
#include "websocket.h"

using namespace console;

namespace {

constexpr size_t kScrollback = 64 * 1024;
// Output queued for a client beyond this: the terminal is no longer read.
constexpr size_t kOutHigh = 256 * 1024;
// Input queued for a terminal beyond this: the socket is no longer read.
constexpr size_t kToPtyHigh = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A desktop's reads from its VNC server, and what may wait for a server
// that is not reading.
constexpr size_t kDesktopChunk = 64 * 1024;
constexpr size_t kToVncHigh = 256 * 1024;
// Consoles of one login session, and of all together: one owner's many tabs
// leave room for the others.
constexpr size_t kMaxConsolesPerSession = 48;
constexpr size_t kMaxConsoles = 256;
constexpr size_t kMaxDesktopsPerSession = 16;
constexpr size_t kMaxDesktops = 128;
constexpr size_t kMaxConnections = 512;
// How often a console's login session is checked again.
constexpr int64_t kSessionCheckMs = 2'000;
// The host names read from nas-web-hosts are read again after this.
constexpr int64_t kHostNamesMs = 30'000;
// A connection that has not finished its handshake and token in this time goes.
constexpr int64_t kHandshakeMs = 10'000;
// After the hangup, a shell that is still there gets SIGKILL.
constexpr int64_t kKillGraceMs = 2'000;

int64_t Now_Ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

int Pidfd_Open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int Pidfd_Signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct Console;
struct Desktop;

struct Conn {
    own::Fd fd;
    bool open = false;     // handshake done
    bool authed = false;   // token checked
    bool closing = false;  // nothing more is read; goes once out is sent
    int64_t deadline = 0;  // of the handshake and token
    std::string in, out;
    size_t out_off = 0;
    Frame_Reader reader;
    Console_Request req;
    Console *console = nullptr;
    bool wants_desktop = false;  // came for /desktop/ws
    Desktop *desktop = nullptr;
    uint32_t events = 0;
    size_t Pending() const { return out.size() - out_off; }
};

struct Desktop {
    own::Fd vnc;  // the container's VNC server
    std::string session, name, to_vnc;
    Conn *conn = nullptr;
    uint32_t events = 0;
    // Out of epoll: hung up while its browser was behind (what is left is
    // read once the browser catches up), or ended (verdict pending).
    bool unwatched = false;
    int64_t verdict_until = 0;  // ended: is the container stopping?
};

struct Console {
    std::string key;      // the session's digest, the container, the page's console id
    std::string session;  // the login session's token: checked again while the console lives
    std::string name;
    Shell shell;
    own::Fd pidfd;
    Scrollback scrollback{kScrollback};
    std::string to_pty;
    Conn *conn = nullptr;
    int64_t linger_until = 0;  // while detached
    int64_t kill_at = 0;       // once hung up
    bool ending = false;
    bool exited = false;        // reaped: its pid may belong to another process now
    int64_t verdict_until = 0;  // killed by a signal: is the container stopping?
    uint32_t events = 0;
    bool master_watched = false;
};

struct Loop {
    own::Fd epoll, listener, signals;
    int64_t linger_ms = 60'000;
    std::unique_ptr<Host_Names> hosts;
    std::map<int, std::unique_ptr<Conn>> conns;        // by socket
    std::map<int, std::unique_ptr<Console>> consoles;  // by pidfd
    std::map<int, Console *> masters;                  // by terminal master
    std::map<int, std::unique_ptr<Desktop>> desktops;  // by VNC socket
    int64_t next_session_check = 0;
    bool fixed_hosts = false;  // NAS_HOST_NAMES given
    int64_t hosts_read = 0;
    bool stop = false;
};

// epoll's data: the fd, with the kind of object in the high bits.
enum Kind : uint64_t { kListener = 1, kSignals, kConn, kMaster, kPidfd, kDesktop };
uint64_t Tag(Kind kind, int fd) { return uint64_t{kind} << 32 | static_cast<uint32_t>(fd); }

void Watch(Loop &loop, Kind kind, int fd, uint32_t events, int op = EPOLL_CTL_ADD)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = Tag(kind, fd);
    epoll_ctl(loop.epoll.get(), op, fd, &ev);
}

void Send_Text(Conn &c, const std::string &json) { Append_Frame(c.out, kText, json.data(), json.size()); }

std::string Json_Message(const char *key, const std::string &text)
{
    own::Ptr<json_object, json_object_put> o(json_object_new_object());
    json_object_object_add(o.get(), key, json_object_new_string(text.c_str()));
    return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
}

// What a connection wants from epoll now: reading unless closing or held
// back by a terminal that is not taking input, writing while output waits.
void Update_Conn(Loop &loop, Conn &c)
{
    uint32_t ev = 0;
    // A client that reads nothing is not read either: its pings' pongs
    // would otherwise pile up without bound.
    bool held = (c.console && c.console->to_pty.size() >= kToPtyHigh) ||
                (c.desktop && c.desktop->to_vnc.size() >= kToVncHigh) || c.Pending() >= kOutHigh;
    if (!c.closing && !held && c.in.size() < kMaxMessage + kReadChunk) ev |= EPOLLIN;
    if (c.Pending()) ev |= EPOLLOUT;
    if (ev != c.events) {
        Watch(loop, kConn, c.fd.get(), ev, EPOLL_CTL_MOD);
        c.events = ev;
    }
}

// The terminal is read while its output has somewhere to go: a client that
// keeps up, or the scrollback alone while nobody is attached.
void Update_Console(Loop &loop, Console &con)
{
    if (!con.master_watched) return;
    uint32_t ev = 0;
    if (!con.conn || con.conn->Pending() < kOutHigh) ev |= EPOLLIN;
    if (!con.to_pty.empty()) ev |= EPOLLOUT;
    if (ev != con.events) {
        Watch(loop, kMaster, con.shell.master.get(), ev, EPOLL_CTL_MOD);
        con.events = ev;
    }
}

// The VNC server is read while its browser keeps up.
void Update_Desktop(Loop &loop, Desktop &d)
{
    if (d.unwatched) return;
    uint32_t ev = 0;
    if (d.conn && d.conn->Pending() < kOutHigh) ev |= EPOLLIN;
    if (!d.to_vnc.empty()) ev |= EPOLLOUT;
    if (ev != d.events) {
        Watch(loop, kDesktop, d.vnc.get(), ev, EPOLL_CTL_MOD);
        d.events = ev;
    }
}

// Lets the VNC server go; the X session in the container goes on.
void Forget_Desktop(Loop &loop, Desktop &d)
{
    if (d.conn) d.conn->desktop = nullptr;
    int fd = d.vnc.get();
    if (!d.unwatched) epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    loop.desktops.erase(fd);
}

void Finish_Conn(Loop &loop, Conn &c, uint16_t code, const char *reason);

// Tells the browser why its desktop ended, then lets the server go. Code
// 1013 (try again later) when the server went but its container runs: a
// server that restarts, or drops a viewer that was still shaking hands when
// another one resized the desktop.
void End_Desktop(Loop &loop, Desktop &d, const char *why, uint16_t code = 1000)
{
    syslog(LOG_INFO, "desktop of %s ended: %s", d.name.c_str(), why);
    if (Conn *c = d.conn) {
        c->desktop = nullptr;
        d.conn = nullptr;
        Finish_Conn(loop, *c, code, why);
    }
    Forget_Desktop(loop, d);
}

// The browser closed its desktop, or went.
void Close_Desktop(Loop &loop, Conn &c)
{
    if (!c.desktop) return;
    syslog(LOG_INFO, "desktop of %s closed", c.desktop->name.c_str());
    Forget_Desktop(loop, *c.desktop);
}

void Close_Conn(Loop &loop, int fd)
{
    auto it = loop.conns.find(fd);
    if (it == loop.conns.end()) return;
    Conn &c = *it->second;
    Close_Desktop(loop, c);
    if (c.console) {
        Console &con = *c.console;
        con.conn = nullptr;
        if (!con.ending) {
            con.linger_until = Now_Ms() + loop.linger_ms;
            Update_Console(loop, con);
        }
    }
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    loop.conns.erase(it);
}

// Ends the connection once what it was told has been sent.
void Finish_Conn(Loop &loop, Conn &c, uint16_t code, const char *reason)
{
    if (c.closing) return;
    if (c.open) Append_Close(c.out, code, reason);
    c.closing = true;
    Update_Conn(loop, c);
}

void Stop_Watching_Master(Loop &loop, Console &con)
{
    if (!con.master_watched) return;
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, con.shell.master.get(), nullptr);
    loop.masters.erase(con.shell.master.get());
    con.master_watched = false;
}

// Hangs the terminal up: the shell and its jobs get SIGHUP, the pseudo-
// terminal is freed; SIGKILL follows for a shell still there after the grace.
void End_Console(Loop &loop, Console &con, const std::string &why)
{
    if (con.ending) return;
    con.ending = true;
    if (con.conn) {
        Send_Text(*con.conn, Json_Message("ended", why));
        Finish_Conn(loop, *con.conn, 1000, "ended");
        con.conn->console = nullptr;
        con.conn = nullptr;
    }
    Stop_Watching_Master(loop, con);
    con.shell.master.reset();
    con.to_pty.clear();
    if (!con.exited) {
        // The keeper passes it on to the shell and its jobs.
        Pidfd_Signal(con.pidfd.get(), SIGHUP);
        con.kill_at = Now_Ms() + kKillGraceMs;
    }
    syslog(LOG_INFO, "console of %s ended", con.name.c_str());
}

// Sends the terminal's output to the client (and the scrollback) as long as
// the client keeps up.
void Read_Master(Loop &loop, Console &con)
{
    char buf[kReadChunk];
    while (!con.ending && (!con.conn || con.conn->Pending() < kOutHigh)) {
        ssize_t n = read(con.shell.master.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EIO: nothing holds the terminal's other side any more; the
            // shell's own end is reported by its pidfd.
            if (n == 0 || errno != EAGAIN) Stop_Watching_Master(loop, con);
            break;
        }
        con.scrollback.Append(buf, static_cast<size_t>(n));
        if (con.conn) Append_Frame(con.conn->out, kBinary, buf, static_cast<size_t>(n));
    }
    if (con.conn) Update_Conn(loop, *con.conn);
    Update_Console(loop, con);
}

void Write_Master(Loop &loop, Console &con)
{
    while (!con.to_pty.empty()) {
        ssize_t n = write(con.shell.master.get(), con.to_pty.data(), con.to_pty.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        con.to_pty.erase(0, static_cast<size_t>(n));
    }
    Update_Console(loop, con);
    if (con.conn) Update_Conn(loop, *con.conn);
}

constexpr size_t kDigestSize = 32;

std::string Console_Key(const Console_Request &req)
{
    unsigned char digest[kDigestSize];
    Sha256(req.session.data(), req.session.size(), digest);
    std::string key(reinterpret_cast<char *>(digest), sizeof digest);
    return key + '\0' + req.name + '\0' + req.id;
}

size_t Consoles_Of_Session(const Loop &loop, const std::string &key)
{
    size_t n = 0;
    for (const auto &kv : loop.consoles) n += kv.second->key.compare(0, kDigestSize, key, 0, kDigestSize) == 0;
    return n;
}

Console *Find_Console(Loop &loop, const std::string &key)
{
    for (auto &kv : loop.consoles)
        if (kv.second->key == key && !kv.second->ending && !kv.second->exited) return kv.second.get();
    return nullptr;
}

void Attach_Conn(Loop &loop, Conn &c, Console &con, bool reattached)
{
    if (con.conn) {
        // The same page's console opened again (another tab of its session
        // storage): the older connection lets go.
        Conn &old = *con.conn;
        old.console = nullptr;
        Send_Text(old, Json_Message("ended", "This console was opened in another window."));
        Finish_Conn(loop, old, 1000, "moved");
    }
    con.conn = &c;
    con.linger_until = 0;
    c.console = &con;
    Send_Text(c, reattached ? "{\"attached\":\"again\"}" : "{\"attached\":\"new\"}");
    if (reattached) {
        std::string kept = con.scrollback.Text();
        for (size_t off = 0; off < kept.size(); off += kReadChunk)
            Append_Frame(c.out, kBinary, kept.data() + off, std::min(kReadChunk, kept.size() - off));
    }
    Update_Console(loop, con);
}

unsigned short Dimension(json_object *o, const char *key, unsigned short fallback)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_int)) return fallback;
    int64_t n = json_object_get_int64(v);
    return static_cast<unsigned short>(n < 1 ? 1 : n > 1000 ? 1000 : n);
}

// The first message's anti-forgery token; a connection without the right
// one is told and ended.
bool Token_Checked(Loop &loop, Conn &c, json_object *msg, const char *what)
{
    json_object *csrf = nullptr;
    if (!msg || !json_object_object_get_ex(msg, "csrf", &csrf) || !json_object_is_type(csrf, json_type_string) ||
        !Check_Token(c.req, json_object_get_string(csrf))) {
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s refused: wrong or missing anti-forgery token", what);
        Send_Text(c, Json_Message("error", "The page's login token does not match: reload the page."));
        Finish_Conn(loop, c, 1008, "refused");
        return false;
    }
    c.authed = true;
    return true;
}

size_t Desktops_Of_Session(const Loop &loop, const std::string &session)
{
    size_t n = 0;
    for (const auto &kv : loop.desktops) n += kv.second->session == session;
    return n;
}

// The first message of a desktop: the token; then the connection is joined
// to the container's VNC server.
void Open_Desktop(Loop &loop, Conn &c, const std::string &text)
{
    own::Ptr<json_object, json_object_put> msg(json_tokener_parse(text.c_str()));
    if (!Token_Checked(loop, c, msg.get(), "desktop")) return;
    std::string reason;
    int fd = -1;
    bool passing = false;
    if (Desktops_Of_Session(loop, c.req.session) >= kMaxDesktopsPerSession)
        reason = "Too many desktops are open for this login: close one first.";
    else if (loop.desktops.size() >= kMaxDesktops)
        reason = "Too many desktops are open on the NAS: close one first.";
    else
        fd = Connect_Desktop(c.req.name, reason, passing);
    if (fd < 0) {
        syslog(LOG_NOTICE, "desktop of %s not opened: %s", c.req.name.c_str(), reason.c_str());
        own::Ptr<json_object, json_object_put> answer(json_object_new_object());
        json_object_object_add(answer.get(), "error", json_object_new_string(reason.c_str()));
        // The page tries again a while: a server just starting comes up.
        if (passing) json_object_object_add(answer.get(), "again", json_object_new_boolean(1));
        Send_Text(c, json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PLAIN));
        Finish_Conn(loop, c, 1000, "refused");
        return;
    }
    auto d = std::make_unique<Desktop>();
    d->vnc.reset(fd);
    d->session = c.req.session;
    d->name = c.req.name;
    d->conn = &c;
    c.desktop = d.get();
    Watch(loop, kDesktop, fd, EPOLLIN);
    d->events = EPOLLIN;
    loop.desktops[fd] = std::move(d);
    Send_Text(c, "{\"attached\":\"new\"}");
    syslog(LOG_INFO, "desktop of %s opened", c.req.name.c_str());
    Update_Conn(loop, c);
}

void Unwatch_Desktop(Loop &loop, Desktop &d)
{
    if (d.unwatched) return;
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, d.vnc.get(), nullptr);
    d.unwatched = true;
}

// The server is gone. A VNC server ends mostly with its container, which may
// take a moment to be seen stopped (its init ends last): that is told once
// the container is gone, or that the server closed when it stays.
constexpr int64_t kDesktopVerdictMs = 5'000;
const char *const kContainerStopped = "The container stopped.";
const char *const kServerClosed = "The VNC server closed the connection.";

void Server_Ended(Loop &loop, Desktop &d)
{
    if (Container_Gone(d.name)) return End_Desktop(loop, d, kContainerStopped);
    Unwatch_Desktop(loop, d);
    d.verdict_until = Now_Ms() + kDesktopVerdictMs;
}

// What the server sent goes to the browser as it is, as long as the browser
// keeps up.
void Read_Desktop(Loop &loop, Desktop &d)
{
    if (d.verdict_until) return;
    char buf[kDesktopChunk];
    while (d.conn && d.conn->Pending() < kOutHigh) {
        ssize_t n = read(d.vnc.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            if (d.conn) Update_Conn(loop, *d.conn);
            return Server_Ended(loop, d);
        }
        Append_Frame(d.conn->out, kBinary, buf, static_cast<size_t>(n));
    }
    if (d.conn) Update_Conn(loop, *d.conn);
    Update_Desktop(loop, d);
}

void Write_Desktop(Loop &loop, Desktop &d)
{
    if (d.verdict_until) return;
    while (!d.to_vnc.empty()) {
        ssize_t n = send(d.vnc.get(), d.to_vnc.data(), d.to_vnc.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            d.to_vnc.clear();
            return Server_Ended(loop, d);
        }
        d.to_vnc.erase(0, static_cast<size_t>(n));
    }
    if (d.to_vnc.empty()) d.to_vnc.shrink_to_fit();
    Update_Desktop(loop, d);
    if (d.conn) Update_Conn(loop, *d.conn);
}

// The first message: the anti-forgery token and the terminal's size.
void Open_Console(Loop &loop, Conn &c, const std::string &text)
{
    own::Ptr<json_object, json_object_put> msg(json_tokener_parse(text.c_str()));
    if (!Token_Checked(loop, c, msg.get(), "console")) return;
    unsigned short rows = Dimension(msg.get(), "rows", 24), cols = Dimension(msg.get(), "cols", 80);
    std::string key = Console_Key(c.req);
    if (Console *con = Find_Console(loop, key)) {
        Attach_Conn(loop, c, *con, true);
        Resize_Terminal(con->shell.master.get(), rows, cols);
        syslog(LOG_INFO, "console of %s reattached", con->name.c_str());
        Update_Conn(loop, c);
        return;
    }
    std::string reason;
    if (Consoles_Of_Session(loop, key) >= kMaxConsolesPerSession) {
        reason = "Too many consoles are open for this login: close one first.";
    } else if (loop.consoles.size() >= kMaxConsoles) {
        reason = "Too many consoles are open on the NAS: close one first.";
    } else if (Check_Container(c.req.name, reason)) {
        auto con = std::make_unique<Console>();
        int rc = Attach_Root_Shell(c.req.name, rows, cols, con->shell);
        if (rc == 0) con->pidfd.reset(Pidfd_Open(con->shell.pid));
        if (rc == 0 && con->pidfd.valid()) {
            con->key = std::move(key);
            con->session = c.req.session;
            con->name = c.req.name;
            int pidfd = con->pidfd.get(), master = con->shell.master.get();
            Watch(loop, kPidfd, pidfd, EPOLLIN);
            Watch(loop, kMaster, master, 0);
            con->master_watched = true;
            loop.masters[master] = con.get();
            Console &ref = *con;
            loop.consoles[pidfd] = std::move(con);
            Attach_Conn(loop, c, ref, false);
            syslog(LOG_INFO, "console of %s opened", ref.name.c_str());
            Update_Conn(loop, c);
            return;
        }
        if (rc == 0) kill(con->shell.pid, SIGKILL), waitpid(con->shell.pid, nullptr, __WALL);
        reason = "The shell could not be started in " + c.req.name + ".";
    }
    Send_Text(c, Json_Message("error", reason));
    Finish_Conn(loop, c, 1000, "refused");
}

void Handle_Message(Loop &loop, Conn &c, Frame_Reader::Message &m)
{
    switch (m.op) {
    case kPing: Append_Frame(c.out, kPong, m.data.data(), m.data.size()); return;
    case kPong: return;
    case kClose: {
        // 1000 is the page ending its console; anything else (a reload, a
        // tab going away) leaves the shell for the linger time.
        uint16_t code = m.data.size() >= 2 ? static_cast<uint16_t>(static_cast<unsigned char>(m.data[0]) << 8 |
                                                                   static_cast<unsigned char>(m.data[1]))
                                           : 1005;
        if (code == 1000 && c.console) End_Console(loop, *c.console, "Console closed.");
        Close_Desktop(loop, c);
        if (c.console) {
            c.console->conn = nullptr;
            c.console->linger_until = Now_Ms() + loop.linger_ms;
            Update_Console(loop, *c.console);
            c.console = nullptr;
        }
        Finish_Conn(loop, c, code == 1000 ? 1000 : 1001, "");
        return;
    }
    case kText:
        if (!c.authed) {
            if (c.wants_desktop)
                Open_Desktop(loop, c, m.data);
            else
                Open_Console(loop, c, m.data);
            return;
        }
        // A new size; anything else (the page's keep-alive) is let be.
        if (c.console) {
            own::Ptr<json_object, json_object_put> msg(json_tokener_parse(m.data.c_str()));
            if (msg && json_object_object_get_ex(msg.get(), "rows", nullptr) &&
                json_object_object_get_ex(msg.get(), "cols", nullptr))
                Resize_Terminal(c.console->shell.master.get(), Dimension(msg.get(), "rows", 24),
                                Dimension(msg.get(), "cols", 80));
        }
        return;
    case kBinary:
        if (!c.authed) {
            Finish_Conn(loop, c, 1008, "token first");
            return;
        }
        if (c.console) {
            c.console->to_pty += m.data;
            Write_Master(loop, *c.console);
        }
        if (c.desktop) {
            c.desktop->to_vnc += m.data;
            Write_Desktop(loop, *c.desktop);
        }
        return;
    default: return;
    }
}

void Handle_Head(Loop &loop, Conn &c)
{
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (c.in.size() > kMaxRequest) {
            c.out += Refusal_Reply(400, "Request too large.");
            c.closing = true;
        }
        return;
    }
    std::string head = c.in.substr(0, end + 4);
    c.in.erase(0, end + 4);
    if (!loop.fixed_hosts && Now_Ms() - loop.hosts_read >= kHostNamesMs) {
        // A read that fails keeps the names that worked: the next one is
        // tried at the next period.
        std::string pattern = Read_Host_Pattern();
        if (!pattern.empty() || !loop.hosts) loop.hosts = std::make_unique<Host_Names>(pattern.c_str());
        loop.hosts_read = Now_Ms();
    }
    Upgrade_Request req;
    std::string reason;
    int status = Parse_Upgrade_Request(head, req) ? Check_Upgrade(req, *loop.hosts, c.req, reason) : 400;
    if (status != 0) {
        if (reason.empty()) reason = "Bad request.";
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "console refused (%d): %s", status, reason.c_str());
        c.out += Refusal_Reply(status, reason.c_str());
        c.closing = true;
        return;
    }
    c.out += Handshake_Reply(req.key);
    c.open = true;
    c.wants_desktop = req.path == "/desktop/ws";
}

void Read_Conn(Loop &loop, Conn &c)
{
    char buf[kReadChunk];
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        Close_Conn(loop, c.fd.get());
        return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    if (!c.open) Handle_Head(loop, c);
    if (c.open && !c.closing) {
        std::vector<Frame_Reader::Message> messages;
        int code = c.reader.Feed(c.in, messages);
        for (auto &m : messages) {
            if (c.closing) break;
            Handle_Message(loop, c, m);
        }
        if (code && !c.closing) Finish_Conn(loop, c, static_cast<uint16_t>(code), "protocol");
    }
    if (c.closing) c.in.clear();
    Update_Conn(loop, c);
}

void Write_Conn(Loop &loop, Conn &c)
{
    while (c.Pending()) {
        ssize_t n = send(c.fd.get(), c.out.data() + c.out_off, c.Pending(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            Close_Conn(loop, c.fd.get());
            return;
        }
        c.out_off += static_cast<size_t>(n);
    }
    if (c.out_off == c.out.size()) {
        c.out.clear();
        c.out_off = 0;
        c.out.shrink_to_fit();
    } else if (c.out_off > kOutHigh) {
        c.out.erase(0, c.out_off);
        c.out_off = 0;
    }
    if (c.closing && !c.Pending()) {
        Close_Conn(loop, c.fd.get());
        return;
    }
    Update_Conn(loop, c);
    if (c.console) Update_Console(loop, *c.console);
    if (Desktop *d = c.desktop) {
        // Hung up while this browser was behind: the rest is read now.
        if (d->unwatched && !d->verdict_until && c.Pending() < kOutHigh) return Read_Desktop(loop, *d);
        Update_Desktop(loop, *d);
    }
}

void Accept(Loop &loop)
{
    for (;;) {
        int fd = accept4(loop.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (loop.conns.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd.reset(fd);
        c->deadline = Now_Ms() + kHandshakeMs;
        Watch(loop, kConn, fd, EPOLLIN);
        c->events = EPOLLIN;
        loop.conns[fd] = std::move(c);
    }
}

// The shell is gone: its last output goes out, then word of its end. A
// shell ended by a signal is mostly a container that stops (its init ends
// every process first): that is told once the container is seen gone, or
// that the shell was killed when it stays.
constexpr int64_t kVerdictMs = 5'000;

void Forget_Console(Loop &loop, Console &con)
{
    int pidfd = con.pidfd.get();
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, pidfd, nullptr);
    loop.consoles.erase(pidfd);
}

void Shell_Exited(Loop &loop, int pidfd)
{
    auto it = loop.consoles.find(pidfd);
    if (it == loop.consoles.end()) return;
    Console &con = *it->second;
    int status = 0;
    bool reaped = waitpid(con.shell.pid, &status, WNOHANG | __WALL) == con.shell.pid;
    con.exited = true;
    epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, pidfd, nullptr);
    if (!con.ending) {
        Read_Master(loop, con);
        if (reaped && WIFEXITED(status)) {
            End_Console(loop, con, "The shell ended.");
        } else {
            con.verdict_until = Now_Ms() + kVerdictMs;
            return;
        }
    }
    Forget_Console(loop, con);
}

// Ends the consoles of login sessions that no longer qualify (each
// session checked once however many consoles it has). An account database
// that can't be read for a moment ends nothing: the next check decides.
void Check_Sessions(Loop &loop)
{
    std::map<std::string, bool> verdicts;
    for (auto &kv : loop.consoles) {
        Console &con = *kv.second;
        if (con.ending || con.exited) continue;
        auto v = verdicts.find(con.session);
        if (v == verdicts.end())
            v = verdicts.emplace(con.session, Session_Check(con.session.c_str(), kAppId) != -EACCES).first;
        if (v->second) continue;
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "console of %s ended: its login session no longer qualifies",
               con.name.c_str());
        End_Console(loop, con,
                    "Your login session has ended (logged out, or the account may no longer use the app): "
                    "the console is closed. Log in again to open a new one.");
    }
    std::vector<Desktop *> ended;
    for (auto &kv : loop.desktops) {
        Desktop &d = *kv.second;
        auto v = verdicts.find(d.session);
        if (v == verdicts.end())
            v = verdicts.emplace(d.session, Session_Check(d.session.c_str(), kAppId) != -EACCES).first;
        if (!v->second) ended.push_back(&d);
    }
    for (Desktop *d : ended) {
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "desktop of %s ended: its login session no longer qualifies",
               d->name.c_str());
        End_Desktop(loop, *d, "Your login session has ended: log in again to open the desktop.");
    }
}

// Detached consoles past their linger time end; shells that outlive their
// hangup are killed; connections that never got through their handshake go.
int64_t Run_Timers(Loop &loop)
{
    int64_t now = Now_Ms(), next = -1;
    auto sooner = [&](int64_t t) {
        if (t > 0 && (next < 0 || t < next)) next = t;
    };
    if (now >= loop.next_session_check) {
        Check_Sessions(loop);
        loop.next_session_check = now + kSessionCheckMs;
    }
    if (!loop.consoles.empty() || !loop.desktops.empty()) sooner(loop.next_session_check);
    std::vector<Console *> done;
    for (auto &kv : loop.consoles) {
        Console &con = *kv.second;
        if (con.verdict_until) {
            bool gone = Container_Gone(con.name);
            if (gone || now >= con.verdict_until) {
                End_Console(loop, con, gone ? "The container stopped." : "The shell was killed.");
                done.push_back(&con);
                continue;
            }
            sooner(std::min(con.verdict_until, now + 200));
            continue;
        }
        if (!con.ending && !con.conn && con.linger_until && now >= con.linger_until)
            End_Console(loop, con, "Console closed.");
        if (con.ending && con.kill_at && now >= con.kill_at) {
            Pidfd_Signal(con.pidfd.get(), SIGKILL);
            con.kill_at = 0;
        }
        sooner(con.ending ? con.kill_at : con.conn ? 0 : con.linger_until);
    }
    for (Console *con : done) Forget_Console(loop, *con);
    std::vector<std::pair<Desktop *, const char *>> ended;
    for (auto &kv : loop.desktops) {
        Desktop &d = *kv.second;
        if (!d.verdict_until) continue;
        if (Container_Gone(d.name))
            ended.emplace_back(&d, kContainerStopped);
        else if (now >= d.verdict_until)
            ended.emplace_back(&d, kServerClosed);
        else
            sooner(std::min(d.verdict_until, now + 200));
    }
    for (auto &e : ended) End_Desktop(loop, *e.first, e.second, e.second == kServerClosed ? 1013 : 1000);
    std::vector<int> late;
    for (auto &kv : loop.conns) {
        Conn &c = *kv.second;
        if (c.authed) continue;
        if (now >= c.deadline)
            late.push_back(kv.first);
        else
            sooner(c.deadline);
    }
    for (int fd : late) Close_Conn(loop, fd);
    return next < 0 ? -1 : std::max<int64_t>(next - now, 1);
}

// Every console ends with the service, and everything it started: its
// keeper kills the whole tree on SIGTERM. A keeper that does not end within
// the grace is killed (its shell goes with it).
void Shut_Down(Loop &loop)
{
    while (!loop.desktops.empty()) End_Desktop(loop, *loop.desktops.begin()->second, "The desktop service stopped.");
    for (auto &kv : loop.consoles) {
        End_Console(loop, *kv.second, "The console service stopped.");
        if (!kv.second->exited) Pidfd_Signal(kv.second->pidfd.get(), SIGTERM);
    }
    for (auto &kv : loop.conns) Write_Conn(loop, *kv.second);
    const int64_t until = Now_Ms() + kKillGraceMs;
    for (auto &kv : loop.consoles) {
        Console &con = *kv.second;
        if (con.exited) {
            waitpid(con.shell.pid, nullptr, WNOHANG | __WALL);
            continue;
        }
        pollfd p = {con.pidfd.get(), POLLIN, 0};
        int64_t left = until - Now_Ms();
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) Pidfd_Signal(con.pidfd.get(), SIGKILL);
        waitpid(con.shell.pid, nullptr, __WALL);
    }
}

int Run(Loop &loop)
{
    epoll_event events[64];
    while (!loop.stop) {
        int timeout = static_cast<int>(std::min<int64_t>(Run_Timers(loop), 60'000));
        int n = epoll_wait(loop.epoll.get(), events, 64, timeout);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            auto kind = static_cast<Kind>(events[i].data.u64 >> 32);
            int fd = static_cast<int>(events[i].data.u64 & 0xffffffff);
            uint32_t ev = events[i].events;
            if (kind == kListener) {
                Accept(loop);
            } else if (kind == kSignals) {
                loop.stop = true;
            } else if (kind == kPidfd) {
                Shell_Exited(loop, fd);
            } else if (kind == kMaster) {
                auto it = loop.masters.find(fd);
                if (it == loop.masters.end()) continue;
                Console &con = *it->second;
                if (ev & EPOLLOUT) Write_Master(loop, con);
                if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR) && loop.masters.count(fd)) Read_Master(loop, con);
            } else if (kind == kDesktop) {
                auto it = loop.desktops.find(fd);
                if (it != loop.desktops.end() && ev & EPOLLOUT) Write_Desktop(loop, *it->second);
                it = loop.desktops.find(fd);
                if (it != loop.desktops.end() && ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    Desktop &d = *it->second;
                    Read_Desktop(loop, d);
                    // Hung up, with its browser behind: epoll would report
                    // the hangup again and again until the browser caught up.
                    it = loop.desktops.find(fd);
                    if (it != loop.desktops.end() && ev & (EPOLLHUP | EPOLLERR)) Unwatch_Desktop(loop, d);
                }
            } else if (kind == kConn) {
                auto it = loop.conns.find(fd);
                if (it == loop.conns.end()) continue;
                if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read_Conn(loop, *it->second);
                it = loop.conns.find(fd);
                if (it != loop.conns.end() && ev & EPOLLOUT) Write_Conn(loop, *it->second);
                it = loop.conns.find(fd);
                if (it != loop.conns.end() && it->second->Pending() && !(ev & EPOLLOUT)) Write_Conn(loop, *it->second);
            }
        }
    }
    Shut_Down(loop);
    return 0;
}

int Listen_On(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || strlen(path) >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, path);
    unlink(path);
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The web server's socket on standard input: taken over close-on-exec, so no
// shell inherits it, and /dev/null put in its place.
int Take_Inherited_Listener()
{
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) return -1;
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        close(null);
    }
    return fd;
}

int Usage()
{
    fputs("usage: pellucor-console [--listen PATH] [--linger SECONDS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *listen_path = nullptr;
    Loop loop;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listen_path = argv[++i];
        } else if (strcmp(argv[i], "--linger") == 0 && i + 1 < argc) {
            char *end = nullptr;
            long s = strtol(argv[++i], &end, 10);
            if (*end || s < 0 || s > 3600) return Usage();
            loop.linger_ms = s * 1000;
        } else {
            return Usage();
        }
    }
    openlog("pellucor-console", LOG_PID, LOG_DAEMON);
    signal(SIGPIPE, SIG_IGN);
    // Each console holds a terminal and a pidfd, each connection a socket:
    // room for all of them at their bounds, whoever started the service.
    rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const char *hosts = getenv("NAS_HOST_NAMES");
    loop.fixed_hosts = hosts != nullptr;
    loop.hosts = std::make_unique<Host_Names>(hosts);
    loop.hosts_read = -kHostNamesMs;
    loop.listener.reset(listen_path ? Listen_On(listen_path) : Take_Inherited_Listener());
    if (!loop.listener.valid()) {
        fprintf(stderr, "pellucor-console: no socket to listen on (%s)\n", listen_path ? strerror(errno) : "stdin");
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    loop.signals.reset(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    loop.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!loop.signals.valid() || !loop.epoll.valid()) return 1;
    Watch(loop, kListener, loop.listener.get(), EPOLLIN);
    Watch(loop, kSignals, loop.signals.get(), EPOLLIN);
    int rc = 1;
    try {
        rc = Run(loop);
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "out of memory");
    }
    // The socket of our own goes with us: nobody answers on it any more.
    if (listen_path) unlink(listen_path);
    return rc;
}
