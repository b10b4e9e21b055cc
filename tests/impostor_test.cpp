// A stopped container's LXC command socket is an abstract name anyone may
// bind. A fake monitor there answers liblxc's questions with "running" and
// the pid of a root process: the app must neither show the container running,
// refuse to start it, nor signal that process for it. The same fake monitor
// run by root is believed, which shows each row speaks LXC's protocol well
// enough to fool liblxc. Held by anyone, the name keeps LXC from starting
// the container: the start then fails naming the holder.
#include <grp.h>
#include <inttypes.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kLxcPath = std::string(kApp) + "/containers";
// 58 characters: too long for the plain socket name under the app's lxc
// path, so liblxc hashes it.
const std::string kLongName(58, 'l');

// The abstract name as liblxc 5 forms it: "<lxcpath>/<name>/command", or
// when that leaves no room for a leading and trailing NUL in sun_path,
// "lxc/<FNV-1a 64 of lxcpath/name>/command".
std::string Command_Socket(const std::string &name)
{
    std::string plain = kLxcPath + "/" + name + "/command";
    if (plain.size() < sizeof(sockaddr_un{}.sun_path) - 2) return plain;
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char ch : kLxcPath + "/" + name) hash = (hash ^ ch) * 0x100000001b3ULL;
    char text[64];
    snprintf(text, sizeof text, "lxc/%016" PRIx64 "/command", hash);
    return text;
}

// liblxc's request and response heads (lxc_cmd_req, lxc_cmd_rsp).
struct Request {
    int32_t cmd;
    int32_t datalen;
    uint64_t data;
};
struct Response {
    int32_t ret;
    int32_t datalen;
    uint64_t data;
};
enum : int32_t { kGetState = 3, kGetInitPid = 4, kGetName = 8, kGetLxcpath = 9 };
constexpr uint64_t kRunning = 2;

void Answer(int fd, const std::string &name, pid_t victim)
{
    Request req{};
    if (recv(fd, &req, sizeof req, MSG_WAITALL) != static_cast<ssize_t>(sizeof req)) return;
    std::string skip(req.datalen > 0 && req.datalen < 65536 ? req.datalen : 0, '\0');
    if (!skip.empty() && recv(fd, &skip[0], skip.size(), MSG_WAITALL) < 0) return;
    Response rsp{};
    std::string text;  // data that follows the head
    switch (req.cmd) {
    case kGetState: rsp.data = kRunning; break;
    case kGetInitPid: rsp.data = static_cast<uint64_t>(victim); break;
    case kGetName: text = name; break;
    case kGetLxcpath: text = kLxcPath; break;
    default: return;  // a stop, say: the connection closes unanswered
    }
    if (!text.empty()) rsp.datalen = static_cast<int32_t>(text.size() + 1);
    std::string out(reinterpret_cast<const char *>(&rsp), sizeof rsp);
    if (!text.empty()) out.append(text.c_str(), text.size() + 1);
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
}

// A child that holds the container's command socket as uid and answers for
// it until killed; one that does not listen only holds the name.
pid_t Fake_Monitor(const std::string &name, uid_t uid, pid_t victim, bool listens = true)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char byte = 0;
        bool ok = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!ok && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        return pid;
    }
    close(ready[0]);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(1);
    std::string sock = Command_Socket(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, sock.data(), sock.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || (listens && listen(fd, 16) != 0)) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    close(ready[1]);
    while (!listens) pause();
    for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Answer(c, name, victim);
        close(c);
    }
}

// A root process that only sleeps: what the fake monitor offers as init.
pid_t Sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        for (;;) pause();
    }
    return pid;
}

// The signal that ended the sleeper: SIGKILL is ours, sent now; any signal
// sent before it already decided the end.
int Ending_Signal(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return -1;
    return WTERMSIG(status);
}

const std::string kAlreadyStopped =
    std::string(kHeader) + "{ \"success\": false, \"error_code\": 5008, \"error_msg\": \"already stop\" }\n";
const std::string kNotRunning =
    std::string(kHeader) + "{ \"success\": false, \"error_code\": 5009, \"error_msg\": \"not running\" }\n";

enum class Action { List, Start, Force_Stop, Get_Ip };

struct Row {
    const char *what;
    Action action;
    bool long_name;
    uid_t uid;  // the fake monitor's; 0 is believed, anyone else is not
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

// Two stopped containers, one of them with a name long enough to be hashed.
class Stopped_Pair : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"box", "Box", "u", "no"}, {kLongName, "Long", "u", "no"}});
        for (const std::string &n : {std::string("box"), kLongName}) {
            Make_Busybox_Container(n);
            Write_Settings(n, "eth0", 0, 0, 0, 0);
        }
    }
    void TearDown() override
    {
        if (monitor > 0) {
            kill(monitor, SIGKILL);
            waitpid(monitor, nullptr, 0);
        }
        if (victim > 0) Ending_Signal(victim);
        Stop_All_Container();
    }
    pid_t monitor = -1, victim = -1;
};

class Impostor : public Stopped_Pair, public ::testing::WithParamInterface<Row> {};

}  // namespace

// Whoever holds a stopped container's command socket name keeps LXC from
// starting it; the start then fails with the holder named in the log, and
// goes ahead once the name is free again.
TEST_F(Stopped_Pair, SquatterIsNamedAndTheStartGoesAheadWithoutIt)
{
    struct Case {
        const char *what;
        bool long_name, listens;
    } cases[] = {
        {"a listener", false, true},
        {"a listener on the hashed name", true, true},
        {"a name bound and never listened on", false, false},
    };
    victim = Sleeper();
    ASSERT_GT(victim, 0);
    std::string cookie = Login();
    System_Log log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.long_name ? kLongName : "box";
        monitor = Fake_Monitor(name, 65534, victim, c.listens);
        ASSERT_GT(monitor, 0);
        EXPECT_EQ(Cgi("act=start-container&name=" + name, cookie).out, Err(5401, "Failed to start the container"));
        std::string logged = log.Take();
        EXPECT_NE(logged.find("start " + name + ": the container did not start (result -1): can't start " + name +
                              ": its LXC command socket @" + Command_Socket(name) + " is held by pid " +
                              std::to_string(monitor) + " (uid 65534)"),
                  std::string::npos)
            << logged;
        EXPECT_NE(Cgi("act=list-containers", cookie).out.find("\"status\": \"shutdown\", \"name\": \"" + name + "\""),
                  std::string::npos);
        kill(monitor, SIGKILL);
        waitpid(monitor, nullptr, 0);
        monitor = -1;
        EXPECT_EQ(Cgi("act=start-container&name=" + name, cookie).out, kOk);
        EXPECT_TRUE(Running(name));
        Stop_All_Container();
    }
    EXPECT_EQ(Ending_Signal(victim), SIGKILL);
    victim = -1;
}

TEST_P(Impostor, IsBelievedOnlyWhenRoot)
{
    const Row &row = GetParam();
    const std::string name = row.long_name ? kLongName : "box";
    const bool believed = row.uid == 0;
    victim = Sleeper();
    ASSERT_GT(victim, 0);
    monitor = Fake_Monitor(name, row.uid, victim);
    ASSERT_GT(monitor, 0);
    std::string cookie = Login();

    switch (row.action) {
    case Action::List: {
        std::string out = Cgi("act=list-containers", cookie).out;
        std::string shown =
            std::string("\"status\": \"") + (believed ? "running" : "shutdown") + "\", \"name\": \"" + name + "\"";
        EXPECT_NE(out.find(shown), std::string::npos) << out;
        break;
    }
    case Action::Start: {
        int rc = Start_Container(name.c_str(), 0);
        if (believed)
            EXPECT_EQ(rc, -114);
        else
            EXPECT_EQ(rc, -1);  // LXC itself cannot start while the name is taken
        break;
    }
    case Action::Force_Stop:
        EXPECT_EQ(Cgi("act=force-stop-container&name=" + name, cookie).out, believed ? kOk : kAlreadyStopped);
        break;
    case Action::Get_Ip: {
        // Believed, the addresses would be read in the offered process's
        // network namespace.
        std::string out = Cgi("act=get-ip&name=" + name, cookie).out;
        if (believed)
            EXPECT_NE(out, kNotRunning);
        else
            EXPECT_EQ(out, kNotRunning);
        break;
    }
    }
    // Nothing signalled the sleeper: a believed force-stop asks the monitor,
    // which does the kill itself.
    EXPECT_EQ(Ending_Signal(victim), SIGKILL);
    victim = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Impostor,
    ::testing::Values(Row{"List_Nobody", Action::List, false, 65534}, Row{"List_Root", Action::List, false, 0},
                      Row{"List_Hashed_Nobody", Action::List, true, 65534},
                      Row{"List_Hashed_Root", Action::List, true, 0}, Row{"Start_Nobody", Action::Start, false, 65534},
                      Row{"Start_Root", Action::Start, false, 0},
                      Row{"Start_Hashed_Nobody", Action::Start, true, 65534},
                      Row{"Start_Hashed_Root", Action::Start, true, 0},
                      Row{"Force_Stop_Nobody", Action::Force_Stop, false, 65534},
                      Row{"Force_Stop_Root", Action::Force_Stop, false, 0},
                      Row{"Force_Stop_Hashed_Nobody", Action::Force_Stop, true, 65534},
                      Row{"Force_Stop_Hashed_Root", Action::Force_Stop, true, 0},
                      Row{"Get_Ip_Nobody", Action::Get_Ip, false, 65534}, Row{"Get_Ip_Root", Action::Get_Ip, false, 0}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.what); });
