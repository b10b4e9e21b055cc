// The console service against real busybox containers: who gets in, the
// shell it attaches, and what a connection's end, a slow reader and a
// reload do to it. The test speaks to the service as the web server does:
// the browser's upgrade request with its headers, then WebSocket frames.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "korvane_linux.h"
#include "session_store.h"

using namespace pt;

namespace {

const char *const kSocket = "/tmp/pellucor-test/console.sock";
const char *const kHosts = "(?i)^(localhost|127\\.0\\.0\\.1|nas\\.example\\.lan)(:[0-9]+)?$";
// Waiting for what a shell prints; generous, since the machine may be busy.
constexpr int kWaitMs = 30'000;

struct Login_Session {
    std::string token, csrf;
};

Login_Session New_Session()
{
    char token[33], csrf[33];
    EXPECT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
    return {token, csrf};
}

// A WebSocket client that talks to the service's socket directly.
class Client {
public:
    struct Request {
        std::string name = "box";
        std::string id = "console-one";
        std::string host = "127.0.0.1:8080";
        std::string origin = "http://127.0.0.1:8080";
        std::string cookie;  // the Cookie header; empty: none
    };

    ~Client() { Drop(); }

    // The HTTP status of the reply to the upgrade request.
    int Connect(const Request &r)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kSocket);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
        std::string head = "GET /console/ws?name=" + r.name + "&id=" + r.id + " HTTP/1.1\r\n";
        if (!r.host.empty()) head += "Host: " + r.host + "\r\n";
        if (!r.origin.empty()) head += "Origin: " + r.origin + "\r\n";
        if (!r.cookie.empty()) head += "Cookie: theme=dark; " + r.cookie + "\r\n";
        head +=
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        Send_Raw(head);
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!Fill()) return -1;
        size_t end = buf_.find("\r\n\r\n");
        int status = atoi(buf_.c_str() + 9);
        if (status == 101) {
            EXPECT_NE(buf_.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
        }
        buf_.erase(0, end + 4);
        framed_ = true;
        return status;
    }

    // Connects with a live session and sends the first message.
    void Open(const Request &r, const Login_Session &s, int cols = 80, int rows = 24)
    {
        Request with = r;
        with.cookie = "nas_sid=" + s.token;
        ASSERT_EQ(Connect(with), 101);
        Send(1, "{\"csrf\":\"" + s.csrf + "\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) +
                    "}");
    }

    void Send(int op, const std::string &data)
    {
        std::string f;
        f += static_cast<char>(0x80 | op);
        if (data.size() < 126) {
            f += static_cast<char>(0x80 | data.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(data.size() >> 8);
            f += static_cast<char>(data.size() & 0xff);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i & 3]);
        Send_Raw(f);
    }
    void Type(const std::string &keys) { Send(2, keys); }
    // Sends bytes (whole frames of frame_size each) times over without
    // reading anything back, until all is sent or the service has stopped
    // taking them for a while; the frame begun is finished.
    size_t Push(const std::string &bytes, size_t frame_size, size_t times)
    {
        size_t sent = 0;
        for (size_t i = 0; i < times; ++i) {
            for (size_t off = 0; off < bytes.size();) {
                ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                    sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN) return sent;
                pollfd p = {fd_, POLLOUT, 0};
                if (poll(&p, 1, 2000) == 0) {
                    size_t rest = (frame_size - off % frame_size) % frame_size;
                    Send_Raw(bytes.substr(off, rest));
                    return sent + rest;
                }
            }
        }
        return sent;
    }
    static std::string Frame(int op, const std::string &data)
    {
        std::string f;
        f += static_cast<char>(0x80 | op);
        f += static_cast<char>(0x80 | data.size());
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i & 3]);
        return f;
    }
    void Close(uint16_t code) { Send(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}); }
    // Gone without a word, as a browser tab that is killed.
    void Drop()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Reads frames until the terminal's text holds what, or a control
    // message does (true), or the connection ends or the wait runs out.
    bool Wait_For(const std::string &what, bool in_control = false)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            Parse();
            if ((in_control ? control : terminal).find(what) != std::string::npos) return true;
            if (closed || std::chrono::steady_clock::now() > until) return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 200) > 0 && !Fill()) closed = true;
        }
    }

    std::string terminal, control;  // binary and text messages, in order
    bool closed = false;
    uint16_t close_code = 0;

private:
    // Reads while it waits to send: a service that is held up sending must
    // not hold this client up in turn.
    void Send_Raw(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) return;
            pollfd p = {fd_, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, kWaitMs) <= 0) return;
            if (p.revents & POLLIN) {
                if (!Fill()) return;
                if (framed_) Parse();
            }
        }
    }
    bool Fill()
    {
        char b[65536];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    void Parse()
    {
        size_t at = 0;
        for (;;) {
            size_t left = buf_.size() - at;
            if (left < 2) break;
            auto *p = reinterpret_cast<const unsigned char *>(buf_.data() + at);
            size_t len = p[1] & 0x7f, head = 2;
            if (len == 126) {
                if (left < 4) break;
                len = size_t{p[2]} << 8 | p[3];
                head = 4;
            } else if (len == 127) {
                if (left < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
                head = 10;
            }
            if (left < head + len) break;
            std::string data = buf_.substr(at + head, len);
            int op = p[0] & 0x0f;
            at += head + len;
            if (op == 2) terminal += data;
            if (op == 1) control += data + "\n";
            if (op == 8) {
                closed = true;
                if (data.size() >= 2)
                    close_code = static_cast<uint16_t>(static_cast<unsigned char>(data[0]) << 8 |
                                                       static_cast<unsigned char>(data[1]));
            }
        }
        buf_.erase(0, at);
    }

    int fd_ = -1;
    bool framed_ = false;  // past the handshake's reply
    std::string buf_;
};

// The service as the web server starts it, on a socket of the test's own.
class Console_Service {
public:
    explicit Console_Service(const char *linger = "60")
    {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("NAS_HOST_NAMES", kHosts, 1);
            execl(PELLUCOR_CONSOLE_PATH, "pellucor-console", "--listen", kSocket, "--linger", linger,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !Exists(kSocket); ++i) usleep(10'000);
    }
    ~Console_Service()
    {
        if (pid_ < 0) return;
        // A clean end: every shell ended, nothing leaked (the sanitizers' exit status).
        kill(pid_, SIGTERM);
        int status = -1;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    pid_t Pid() const { return pid_; }
    // Killed outright, as the OOM killer or an administrator's kill -9 does.
    void Kill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The service's child processes (zombies included).
    int Children() const
    {
        int n = 0;
        for (const auto &entry : List_Dir("/proc")) {
            if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string status = Read_File("/proc/" + entry + "/status");
            size_t at = status.find("\nPPid:");
            n += at != std::string::npos && atol(status.c_str() + at + 6) == pid_;
        }
        return n;
    }
    // Descriptors the service holds open.
    int Open_Fds() const { return static_cast<int>(List_Dir("/proc/" + std::to_string(pid_) + "/fd").size()); }
    // Pseudo-terminals the service holds open.
    int Open_Terminals() const
    {
        int n = 0;
        std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto &fd : List_Dir(dir)) {
            char target[256] = {};
            if (readlink((dir + "/" + fd).c_str(), target, sizeof target - 1) > 0 && strstr(target, "ptmx")) ++n;
        }
        return n;
    }
    long Rss_Kib(const char *field = "VmRSS:") const
    {
        std::string status = Read_File("/proc/" + std::to_string(pid_) + "/status");
        size_t at = status.find(field);
        return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
    }
    // The most the service ever held.
    long Peak_Rss_Kib() const { return Rss_Kib("VmHWM:"); }

private:
    pid_t pid_ = -1;
};

template <typename Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < kWaitMs / 50; ++i) {
        if (pred()) return true;
        usleep(50'000);
    }
    return pred();
}

class Console : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"box", "Box", "u", "no"}, {"idle", "Idle", "u", "no"}});
        Make_Busybox_Container("box", "eth0-br", "10.172.5.2/24");
        Make_Busybox_Container("idle", "eth0-br", "10.172.5.3/24");
        Write_Settings("box", "eth0", 0, 0, 0, 0);
        Write_Settings("idle", "eth0", 0, 0, 0, 0);
        ASSERT_EQ(Start_Container("box", 0), 0);
        session = New_Session();
    }
    void TearDown() override { Stop_All_Container(); }

    Login_Session session;
};

}  // namespace

TEST_F(Console, RefusedBeforeAnythingIsAttached)
{
    Console_Service service;
    const std::string live = "nas_sid=" + session.token;
    struct Case {
        const char *what;
        std::string cookie, host, origin;
    } cases[] = {
        {"no session", "", "127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"an unknown session", "nas_sid=0123456789abcdef0123456789abcdef", "127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"a foreign origin", live, "127.0.0.1:8080", "http://evil.example"},
        {"another port's origin", live, "127.0.0.1:8080", "http://127.0.0.1:9999"},
        {"no origin", live, "127.0.0.1:8080", ""},
        {"a rebound host name", live, "evil.example:8080", "http://evil.example:8080"},
        {"no host", live, "", "http://127.0.0.1:8080"},
    };
    for (const auto &c : cases) {
        Client client;
        Client::Request r;
        r.cookie = c.cookie;
        r.host = c.host;
        r.origin = c.origin;
        EXPECT_EQ(client.Connect(r), 403) << c.what;
    }
    // The anti-forgery token comes in the first message.
    for (const std::string &csrf : {std::string("0123456789abcdef0123456789abcdef"), std::string("")}) {
        Client client;
        client.Open({}, {session.token, csrf});
        EXPECT_TRUE(client.Wait_For("\"error\"", true)) << csrf;
        EXPECT_TRUE(client.closed);
        EXPECT_EQ(client.close_code, 1008);
    }
    EXPECT_EQ(service.Open_Terminals(), 0);
    std::string out;
    EXPECT_NE(In_Container("box", "ps | grep -v grep | grep -q -- -sh", &out), 0) << out;
}

TEST_F(Console, StoppedOrUnknownContainerRefusedInWords)
{
    Console_Service service;
    struct Case {
        const char *name, *words;
    } cases[] = {{"idle", "is not running"}, {"ghost", "no container of that name"}};
    for (const auto &c : cases) {
        Client client;
        Client::Request r;
        r.name = c.name;
        client.Open(r, session);
        EXPECT_TRUE(client.Wait_For(c.words, true)) << c.name << ": " << client.control;
        EXPECT_TRUE(client.closed);
    }
    EXPECT_EQ(service.Open_Terminals(), 0);
}

TEST_F(Console, ShellAnswersAndFollowsTheWindowSize)
{
    Console_Service service;
    Client client;
    client.Open({}, session, 80, 24);
    ASSERT_TRUE(client.Wait_For("\"attached\":\"new\"", true)) << client.control;
    client.Type("echo $((6*7)) $(id -u)\n");
    EXPECT_TRUE(client.Wait_For("42 0")) << client.terminal;
    client.Send(1, "{\"cols\":101,\"rows\":33}");
    client.Type("stty size\n");
    EXPECT_TRUE(client.Wait_For("33 101")) << client.terminal;
}

TEST_F(Console, ClosingFreesTheTerminalAndTheShell)
{
    Console_Service service;
    Client client;
    client.Open({}, session);
    client.Type("echo $$ >/tmp/shell.pid; echo written\n");
    ASSERT_TRUE(client.Wait_For("written")) << client.terminal;
    EXPECT_EQ(service.Open_Terminals(), 1);
    EXPECT_EQ(In_Container("box", "kill -0 $(cat /tmp/shell.pid)"), 0);
    client.Close(1000);
    EXPECT_TRUE(Eventually([&] { return service.Open_Terminals() == 0; }));
    EXPECT_TRUE(Eventually([&] { return In_Container("box", "kill -0 $(cat /tmp/shell.pid)") != 0; }));
}

TEST_F(Console, ContainerStopEndsTheConsoleInWords)
{
    Console_Service service;
    Client client;
    client.Open({}, session);
    ASSERT_TRUE(client.Wait_For("\"attached\"", true));
    ASSERT_EQ(Stop_Container("box"), 0);
    EXPECT_TRUE(client.Wait_For("The container stopped.", true)) << client.control;
    EXPECT_TRUE(Eventually([&] { return service.Open_Terminals() == 0; }));
    Client again;  // the page reloaded
    again.Open({}, session);
    EXPECT_TRUE(again.Wait_For("is not running", true)) << again.control;
}

TEST_F(Console, SlowReaderStallsNoOtherConsole)
{
    Console_Service service;
    Client flood, other;
    Client::Request r1, r2;
    r1.id = "console-flood";
    r2.id = "console-other";
    flood.Open(r1, session);
    ASSERT_TRUE(flood.Wait_For("\"attached\"", true));
    // 40 MiB of output for a client that never reads it: the writer must be
    // held up, not the service's memory filled.
    flood.Type(
        "yes 0123456789012345678901234567890123456789012345678901234567890123456789 | head -c 41943040;"
        " touch /tmp/flood.done\n");
    other.Open(r2, session);
    ASSERT_TRUE(other.Wait_For("\"attached\"", true));
    for (int i = 0; i < 40 && In_Container("box", "test -e /tmp/flood.done") != 0; ++i) {
        std::string mark = "round" + std::to_string(i);
        other.Type("echo " + mark + "-$((6*7))\n");
        ASSERT_TRUE(other.Wait_For(mark + "-42")) << other.terminal;
    }
    EXPECT_NE(In_Container("box", "test -e /tmp/flood.done"), 0);
    EXPECT_LT(service.Rss_Kib(), 32 * 1024);
    flood.Close(1000);
}

TEST_F(Console, ReopeningFindsTheSameShell)
{
    Console_Service service;
    {
        Client first;
        first.Open({}, session);
        first.Type("KEPT=sea-$((40+2)); echo set-$KEPT\n");
        ASSERT_TRUE(first.Wait_For("set-sea-42")) << first.terminal;
        first.Drop();  // a reload: no close frame
    }
    Client again;
    again.Open({}, session);
    ASSERT_TRUE(again.Wait_For("\"attached\":\"again\"", true)) << again.control;
    EXPECT_TRUE(again.Wait_For("set-sea-42"));  // the scrollback
    again.Type("echo still-$KEPT\n");
    EXPECT_TRUE(again.Wait_For("still-sea-42")) << again.terminal;
    EXPECT_EQ(service.Open_Terminals(), 1);

    // Another console id, or another login session, is another shell.
    Client other;
    Client::Request r;
    r.id = "console-two";
    other.Open(r, New_Session());
    ASSERT_TRUE(other.Wait_For("\"attached\":\"new\"", true)) << other.control;
    other.Type("echo other-[$KEPT]\n");
    EXPECT_TRUE(other.Wait_For("other-[]")) << other.terminal;
}

TEST_F(Console, ShellEndsOnceTheLingerTimeIsOver)
{
    Console_Service service("1");
    Client client;
    client.Open({}, session);
    client.Type("echo $$ >/tmp/shell.pid; echo written\n");
    ASSERT_TRUE(client.Wait_For("written")) << client.terminal;
    client.Drop();
    EXPECT_TRUE(Eventually([&] { return service.Open_Terminals() == 0; }));
    EXPECT_TRUE(Eventually([&] { return In_Container("box", "kill -0 $(cat /tmp/shell.pid)") != 0; }));
}

// A console lives no longer than the login it was opened with: the service
// checks the session again while the console is open, attached or not, and
// a reattach is refused as any new console.
TEST_F(Console, EndsWhenItsLoginNoLongerQualifies)
{
    struct Case {
        const char *what;
        std::vector<std::string> command;  // "{}" is the user; empty: log out
    } cases[] = {
        {"logged out", {}},
        {"account locked", {"usermod", "-L", "{}"}},
        {"left the administrators group", {"gpasswd", "-d", "{}", "sudo"}},
    };
    Console_Service service;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string user = "owner" + std::to_string(n++);
        Add_Account(user, "right-pw", true);
        char token[33], csrf[33];
        ASSERT_EQ(Session_Create_With_Csrf(user.c_str(), "pellucor", 3600, token, csrf), 0);
        Login_Session s{token, csrf};
        Client attached, detached;
        Client::Request r1, r2;
        r1.id = "attached-" + user;
        r2.id = "detached-" + user;
        attached.Open(r1, s);
        detached.Open(r2, s);
        attached.Type("echo $$ >/tmp/attached.pid; echo ready-$((40+2))\n");
        detached.Type("echo $$ >/tmp/detached.pid; echo ready-$((40+2))\n");
        ASSERT_TRUE(attached.Wait_For("ready-42")) << attached.terminal;
        ASSERT_TRUE(detached.Wait_For("ready-42")) << detached.terminal;
        detached.Drop();  // a tab closed: the shell lingers for a reload

        if (c.command.empty()) {
            ASSERT_EQ(Session_Revoke(token), 0);
        } else {
            std::vector<std::string> argv = c.command;
            for (auto &a : argv)
                if (a == "{}") a = user;
            pt::Run(argv);
        }
        EXPECT_TRUE(attached.Wait_For("login session has ended", true)) << attached.control;
        EXPECT_TRUE(attached.closed);
        for (const char *pid : {"/tmp/attached.pid", "/tmp/detached.pid"})
            EXPECT_TRUE(Eventually([&] { return In_Container("box", std::string("kill -0 $(cat ") + pid + ")") != 0; }))
                << pid;
        EXPECT_TRUE(Eventually([&] { return service.Open_Terminals() == 0; }));
        Client again;  // the page reloaded
        Client::Request r = r2;
        r.cookie = "nas_sid=" + s.token;
        EXPECT_EQ(again.Connect(r), 403);
    }
}

// Pings answered while the client reads nothing: the answers wait in the
// same bounded queue as the terminal's output, and the service stops reading
// the client once it is full.
TEST_F(Console, PingsOfAClientThatDoesNotReadStayBounded)
{
    Console_Service service;
    Client client;
    client.Open({}, session);
    ASSERT_TRUE(client.Wait_For("\"attached\"", true));
    long before = service.Rss_Kib();
    const std::string ping = Client::Frame(9, std::string(125, 'p'));
    std::string pings;
    while (pings.size() < (1u << 20)) pings += ping;
    client.Push(pings, ping.size(), 64);  // 64 MiB, or until the service stops taking them
    // The service catches up once the client reads again.
    client.Type("echo after-$((40+2))\n");
    ASSERT_TRUE(client.Wait_For("after-42")) << client.control;
    EXPECT_LT(service.Peak_Rss_Kib() - before, 8 * 1024) << before;
}

// Consoles are bounded per login session: one owner's many tabs leave room
// for the others.
TEST_F(Console, ManyConsolesOfOneLoginLeaveRoomForAnother)
{
    constexpr int kPerSession = 48;  // the service's bound for one login session
    Console_Service service;
    Login_Session other = New_Session();
    std::vector<std::unique_ptr<Client>> clients;
    auto open = [&](const Login_Session &s, const std::string &id) {
        clients.push_back(std::make_unique<Client>());
        Client::Request r;
        r.id = id;
        clients.back()->Open(r, s);
        return clients.back().get();
    };
    for (int i = 0; i < kPerSession; ++i) {
        Client *c = open(session, "console-first-" + std::to_string(i));
        ASSERT_TRUE(c->Wait_For("\"attached\":\"new\"", true)) << i << ": " << c->control;
    }
    Client *refused = open(session, "console-first-over");
    EXPECT_TRUE(refused->Wait_For("Too many consoles are open", true)) << refused->control;
    for (int i = 0; i < kPerSession; ++i) {
        Client *c = open(other, "console-second-" + std::to_string(i));
        ASSERT_TRUE(c->Wait_For("\"attached\":\"new\"", true)) << i << ": " << c->control;
    }
    EXPECT_EQ(service.Open_Terminals(), 2 * kPerSession);
}

// Every console gives back all it held: its terminal, its shell and the
// descriptors that watch them.
TEST_F(Console, ConsolesLeaveNoDescriptorBehind)
{
    Console_Service service("1");
    auto one = [&](int i, bool end) {
        Client client;
        Client::Request r;
        r.id = "console-" + std::to_string(i);
        client.Open(r, session);
        client.Type("echo round-$((40+2))\n");
        ASSERT_TRUE(client.Wait_For("round-42")) << client.terminal;
        if (end)
            client.Close(1000);
        else
            client.Drop();  // ended by the linger time
        ASSERT_TRUE(Eventually([&] { return service.Open_Terminals() == 0; }));
    };
    one(0, true);  // what the first console sets up for good (the log's socket)
    int fds = service.Open_Fds();
    for (int i = 1; i <= 30; ++i) one(i, i % 3 != 0);
    EXPECT_TRUE(Eventually([&] { return service.Open_Fds() <= fds; })) << fds << " -> " << service.Open_Fds();
    EXPECT_TRUE(Eventually([&] { return service.Children() == 0; })) << service.Children();
}

// A service that is killed takes its consoles with it: a shell that ignores
// the terminal's hangup, its jobs, one in a session of its own.
TEST_F(Console, NothingOfAConsoleOutlivesAKilledService)
{
    Console_Service service;
    Client client;
    client.Open({}, session);
    client.Type("trap '' HUP; sleep 601 & setsid sleep 602 & echo ready-$((40+2)); sleep 603\n");
    ASSERT_TRUE(client.Wait_For("ready-42")) << client.terminal;
    const char *count = "ps -o args | grep -c '^sleep 60[123]$'";
    std::string out;
    ASSERT_TRUE(Eventually([&] { return In_Container("box", count, &out), out.find('3') == 0; })) << out;
    service.Kill();
    EXPECT_TRUE(Eventually([&] { return In_Container("box", count, &out), out.find('0') == 0; })) << out;
}

// The shell owns its terminal (job control): ^C interrupts its foreground job.
TEST_F(Console, InterruptReachesTheForegroundJob)
{
    Console_Service service;
    Client client;
    client.Open({}, session);
    client.Type("sleep 300; echo not-interrupted\n");
    ASSERT_TRUE(Eventually([&] { return In_Container("box", "ps -o args | grep -q '^sleep 300$'") == 0; }));
    client.Type("\x03");
    client.Type("echo after-$((40+2))\n");
    EXPECT_TRUE(client.Wait_For("after-42")) << client.terminal;
    EXPECT_EQ(client.terminal.find("job control turned off"), std::string::npos) << client.terminal;
    EXPECT_EQ(client.terminal.find("\nnot-interrupted"), std::string::npos) << client.terminal;
}
