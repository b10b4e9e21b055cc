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

#include "console_client.h"
#include "harness.h"
#include "korvane_linux.h"
#include "session_store.h"

using namespace pt;

namespace {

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
