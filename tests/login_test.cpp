// The platform's login and interface-list endpoints as the web server runs
// them: cookies and their flags, the anti-forgery header, refused requests;
// who may log in, sessions that end with their account, the back-off on
// failed logins, and logins posted from another site. Accounts are made with
// the account tools in the test's own /etc, and PAM runs the shipped
// "nas-login" service.
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "harness.h"
#include "session_store.h"
#include "sha256.h"

using namespace pt;

namespace {

struct Request {
    std::string method = "POST";
    std::string body;
    std::string cookie;
    std::string csrf_header;  // empty: no header
    // CGI variables the web server sets; empty: unset.
    std::string remote_addr = "";
    std::string origin = "";
    std::string referer = "";
    std::string host = "";
    std::string scheme = "";
};

// program: a program of login/ by name, or a path.
std::string Run_Cgi(const std::string &program, const Request &r)
{
    std::string binary = program.find('/') == std::string::npos ? Build_Dir() + "/login/" + program : program;
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        clearenv();
        setenv("REQUEST_METHOD", r.method.c_str(), 1);
        setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
        setenv("CONTENT_LENGTH", std::to_string(r.body.size()).c_str(), 1);
        if (!r.cookie.empty()) setenv("HTTP_COOKIE", r.cookie.c_str(), 1);
        if (!r.csrf_header.empty()) setenv("HTTP_X_NAS_CSRF", r.csrf_header.c_str(), 1);
        const std::pair<const char *, const std::string *> vars[] = {{"REMOTE_ADDR", &r.remote_addr},
                                                                     {"HTTP_ORIGIN", &r.origin},
                                                                     {"HTTP_REFERER", &r.referer},
                                                                     {"HTTP_HOST", &r.host},
                                                                     {"REQUEST_SCHEME", &r.scheme}};
        for (const auto &v : vars)
            if (!v.second->empty()) setenv(v.first, v.second->c_str(), 1);
        execl(binary.c_str(), binary.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    ssize_t w = write(in[1], r.body.data(), r.body.size());
    (void)w;
    close(in[1]);
    std::string text = Read_To_End(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program;
    return text;
}

int Session_Count()
{
    int n = 0;
    DIR *d = opendir(SESSION_STORE_DIR);
    if (!d) return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

class Login_Endpoints : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0, lan2\nDefault_Interface = lan2\n");
        ASSERT_EQ(Session_Create_With_Csrf("admin", "*", 3600, token, csrf), 0);
        cookie = std::string("nas_sid=") + token + "; nas_csrf=" + csrf;
    }
    char token[33] = {}, csrf[33] = {};
    std::string cookie;
};

TEST_F(Login_Endpoints, InterfaceListNeedsTheSessionAndItsHeader)
{
    const std::string refused = "Status: 403 Forbidden\r\n";
    struct Case {
        const char *what;
        bool with_cookie;
        std::string header;
        bool allowed;
    };
    const Case cases[] = {
        {"no session", false, "", false},
        {"session without header", true, "", false},
        {"session with a wrong header", true, std::string(32, '0'), false},
        {"session with its header", true, csrf, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.cookie = c.with_cookie ? cookie : "";
        r.csrf_header = c.header;
        std::string out = Run_Cgi("nas-netif", r);
        if (c.allowed) {
            EXPECT_EQ(out, std::string(kHeader) +
                               "{\"interfaces\":[\"eth0\",\"lan2\"],\"default\":\"lan2\",\"success\":true}\n");
        } else {
            EXPECT_EQ(out.rfind(refused, 0), 0u) << out;
            EXPECT_NE(out.find("{ \"success\": false, \"error_code\": 5000 }"), std::string::npos) << out;
        }
    }
}

TEST_F(Login_Endpoints, LoginRefusalsSetNoCookie)
{
    struct Case {
        const char *what;
        Request request;
        const char *status;
    };
    const Case cases[] = {
        {"GET", {"GET", "act=login&user=admin&password=x", "", ""}, "405"},
        {"unknown user", {"POST", "act=login&user=no-such-user-here&password=x", "", ""}, "401"},
        {"user name that is no name", {"POST", "act=login&user=../x&password=x", "", ""}, "400"},
        {"no password", {"POST", "act=login&user=admin", "", ""}, "400"},
        {"no action", {"POST", "user=admin&password=x", "", ""}, "400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = Run_Cgi("nas-login", c.request);
        EXPECT_EQ(out.rfind(std::string("Status: ") + c.status, 0), 0u) << out;
        EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
    }
}

TEST_F(Login_Endpoints, LogoutNeedsTheHeaderAndEndsTheSession)
{
    Request forged;
    forged.body = "act=logout";
    forged.cookie = cookie;
    std::string out;
    // No header, or one that is not the session's own (a cross-site guess).
    for (const std::string &header : {std::string(), std::string(32, '0'), std::string(token)}) {
        SCOPED_TRACE("header '" + header + "'");
        forged.csrf_header = header;
        out = Run_Cgi("nas-login", forged);
        EXPECT_EQ(out.rfind("Status: 403", 0), 0u) << out;
        EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
        EXPECT_EQ(Session_Check(token, "pellucor"), 0);
    }
    forged.csrf_header.clear();

    Request status;
    status.body = "act=status&app=pellucor";
    status.cookie = cookie;
    EXPECT_NE(Run_Cgi("nas-login", status).find("\"session\": true"), std::string::npos);

    Request logout = forged;
    logout.csrf_header = csrf;
    out = Run_Cgi("nas-login", logout);
    EXPECT_NE(out.find("Set-Cookie: nas_sid=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0\r\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Set-Cookie: nas_csrf=; SameSite=Strict; Path=/; Max-Age=0\r\n"), std::string::npos) << out;
    EXPECT_NE(Session_Check(token, "pellucor"), 0);
    EXPECT_EQ(Session_Count(), 0);
    EXPECT_NE(Run_Cgi("nas-login", status).find("\"session\": false"), std::string::npos);
}

// The platform's state folder on an ext4 disk of its own, whose journal
// commits only when something asks for it. A copy of the disk taken after a
// request is what a power cut then would leave.
class Login_Power_Cut : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        pt::Run({"truncate", "-s", "32M", kDisk});
        pt::Run({"mkfs.ext4", "-q", "-F", kDisk});
        ASSERT_EQ(pt::Run({"mount", "-o", "loop,commit=600", kDisk, NAS_STATE_DIR}), 0);
        ASSERT_EQ(chmod(NAS_STATE_DIR, 0755), 0);
        // Another session of the user's, which must outlive everything here.
        ASSERT_EQ(Session_Create_With_Csrf("admin", "*", 3600, kept, kept_csrf), 0);
    }
    void TearDown() override { umount(NAS_STATE_DIR); }

    static std::string File_Of(const char *token)
    {
        unsigned char md[32];
        Sha256(token, strlen(token), md);
        std::string name;
        for (unsigned char b : md) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
        return name;
    }

    // The session files on the disk as a power cut now would leave it.
    std::vector<std::string> Sessions_After_Power_Cut()
    {
        pt::Run({"cp", "--sparse=always", kDisk, kCut});
        Make_Dirs(kCutDir);
        EXPECT_EQ(pt::Run({"mount", "-o", "loop", kCut, kCutDir}), 0);
        std::vector<std::string> files = List_Dir(kCutDir + "/sessions");
        umount(kCutDir.c_str());
        return files;
    }

    const std::string kDisk = "/tmp/pellucor-test/disk.img", kCut = "/tmp/pellucor-test/cut.img",
                      kCutDir = "/tmp/pellucor-test/cut";
    char kept[33] = {}, kept_csrf[33] = {};
};

// A session ended by logout, or found expired by a request, stays ended: not
// back after a power cut, and not back when the clock is set back later
// (its record is gone, not merely old).
TEST_F(Login_Power_Cut, EndedSessionStaysEnded)
{
    struct Case {
        const char *what;
        bool expired;
        const char *program;
        const char *body;
        bool csrf_header;
        const char *reply;
    } cases[] = {
        {"logout", false, "nas-login", "act=logout", true, "{ \"success\": true }"},
        {"expired, met by a request", true, "nas-netif", "", true, "\"error_code\": 5000"},
        {"expired, asked about", true, "nas-login", "act=status", false, "\"session\": false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char token[33], csrf[33];
        ASSERT_EQ(Session_Create_With_Csrf("admin", "*", 3600, token, csrf), 0);
        const std::string file = std::string(SESSION_STORE_DIR "/") + File_Of(token);
        if (c.expired) {
            std::string text = Read_File(file);
            size_t at = text.find("expires=");
            ASSERT_NE(at, std::string::npos);
            Write_File(file, text.substr(0, at) + "expires=" + std::to_string(time(nullptr) - 1) + "\n", 0600);
            int fd = open(NAS_STATE_DIR, O_RDONLY | O_DIRECTORY);
            ASSERT_EQ(syncfs(fd), 0);
            close(fd);
        }
        Request r;
        r.body = c.body;
        r.cookie = std::string("nas_sid=") + token + "; nas_csrf=" + csrf;
        if (c.csrf_header) r.csrf_header = csrf;
        std::string out = Run_Cgi(c.program, r);
        EXPECT_NE(out.find(c.reply), std::string::npos) << out;
        EXPECT_FALSE(Exists(file));

        std::vector<std::string> on_disk = Sessions_After_Power_Cut();
        EXPECT_EQ(on_disk, std::vector<std::string>{File_Of(kept)});
        EXPECT_EQ(Session_Check(kept, "pellucor"), 0);
    }
}

// ---- the front door: who gets in, and for how long ----

const char *const kGuardFile = "/var/lib/nas/login-guard/failures";
const std::string kWrongReply =
    "Status: 401 Unauthorized\r\n" + std::string(kHeader) + "{ \"success\": false, \"error\": \"bad-credentials\" }\n";

// The HTTP status of a CGI reply (200 when it names none).
int Status_Of(const std::string &out) { return out.rfind("Status: ", 0) == 0 ? atoi(out.c_str() + 8) : 200; }

// The value of a header line after the first of the reply, or "".
std::string Header_Of(const std::string &out, const std::string &name)
{
    const std::string key = "\r\n" + name + ": ";
    size_t at = out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return out.substr(at, out.find("\r\n", at) - at);
}

// The session and anti-forgery cookies a login handed out.
struct Session {
    std::string token, csrf;
    std::string Cookie() const { return "nas_sid=" + token + "; nas_csrf=" + csrf; }
};
Session Session_Of(const std::string &out)
{
    auto value = [&](const std::string &name) {
        size_t at = out.find("Set-Cookie: " + name + "=");
        if (at == std::string::npos) return std::string();
        at += 13 + name.size();
        return out.substr(at, out.find(';', at) - at);
    };
    return {value("nas_sid"), value("nas_csrf")};
}

class Front_Door : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Use_Pam(0);
    }

    // The shipped PAM service over the machine's common files, with the
    // password step as Debian has it but without its two-second wait after a
    // failure, unless delay_us asks for a wait of its own.
    static void Use_Pam(unsigned delay_us)
    {
        Write_File("/etc/pam.d/nas-login", Read_File(PELLUCOR_SOURCE_DIR "/data/pam.d/nas-login"));
        std::string auth = delay_us ? "auth optional pam_faildelay.so delay=" + std::to_string(delay_us) + "\n" : "";
        auth +=
            "auth [success=1 default=ignore] pam_unix.so nullok nodelay\n"
            "auth requisite pam_deny.so\nauth required pam_permit.so\n";
        Write_File("/etc/pam.d/common-auth", auth);
    }

    static std::string Log_In(const std::string &user, const std::string &password,
                              const std::string &addr = "192.0.2.1")
    {
        Request r;
        r.body = "act=login&user=" + user + "&password=" + password;
        r.remote_addr = addr;
        r.host = "nas.local:8080";
        r.origin = "http://nas.local:8080";
        return Run_Cgi("nas-login", r);
    }

    // Rewrites every entry of the back-off record (times in milliseconds):
    // change gets its failures, until and last.
    template <typename Change>
    static void Edit_Record(Change change)
    {
        std::istringstream in(Read_File(kGuardFile));
        std::string line, out;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string kind, key;
            long long failures, until, last;
            if (line[0] == '#' || !(f >> kind >> key >> failures >> until >> last)) {
                out += line + "\n";
                continue;
            }
            change(failures, until, last);
            out += kind + " " + key + " " + std::to_string(failures) + " " + std::to_string(until) + " " +
                   std::to_string(last) + "\n";
        }
        Write_File(kGuardFile, out, 0600);
    }

    // As if seconds passed.
    static void Let_Time_Pass(long long seconds)
    {
        Edit_Record([&](long long &, long long &until, long long &last) {
            until -= seconds * 1000;
            last -= seconds * 1000;
        });
    }

    // Every wait made to end seconds from now: long enough that a busy
    // machine's pauses between two requests can't end it.
    static void Hold_For(long long seconds)
    {
        long long now = time(nullptr) * 1000LL;
        Edit_Record([&](long long &, long long &until, long long &) { until = now + seconds * 1000; });
    }
};

TEST_F(Front_Door, OnlyAdministratorsLogIn)
{
    Add_Account("alice", "right-pw", true);
    Add_Account("bob", "right-pw", false);
    Add_Account("carol", "right-pw", false);
    pt::Run({"groupadd", "nasadmins"});
    pt::Run({"usermod", "-a", "-G", "nasadmins", "carol"});
    Add_Account("dave", "right-pw", false);
    pt::Run({"usermod", "-g", "nasadmins", "dave"});  // a member by its own group
    Add_Account("erin", "right-pw", true);
    pt::Run({"usermod", "-e", "1", "erin"});  // expired long ago
    Set_Password("root", "right-pw");
    const std::string kOwnGroup = "[Login]\nAdmin_Group = nasadmins\n";
    struct Case {
        const char *what;
        std::string conf;  // the [Login] section, if any
        const char *user;
        const char *password;
        bool in;
    };
    const Case cases[] = {
        {"administrator", "", "alice", "right-pw", true},
        {"administrator, wrong password", "", "alice", "wrong-pw", false},
        {"not in the group", "", "bob", "right-pw", false},
        {"expired administrator", "", "erin", "right-pw", false},
        {"unknown user", "", "mallory", "right-pw", false},
        {"root, by default", "", "root", "right-pw", false},
        {"root, not allowed", "[Login]\nAllow_Root = no\n", "root", "right-pw", false},
        {"root, allowed", "[Login]\nAllow_Root = yes\n", "root", "right-pw", true},
        {"root, allowed, wrong password", "[Login]\nAllow_Root = yes\n", "root", "wrong-pw", false},
        {"root, a setting that is no yes", "[Login]\nAllow_Root = maybe\n", "root", "right-pw", false},
        {"member of a group of the setting's", kOwnGroup, "carol", "right-pw", true},
        {"its own group is the setting's", kOwnGroup, "dave", "right-pw", true},
        {"in sudo, which the setting does not name", kOwnGroup, "alice", "right-pw", false},
        {"a group that does not exist", "[Login]\nAdmin_Group = no-such-group\n", "alice", "right-pw", false},
    };
    System_Log log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kGuardFile);
        Write_Nas_Conf("[Network]\nInterfaces = eth0\n" + c.conf);
        std::string out = Log_In(c.user, c.password);
        if (c.in) {
            EXPECT_EQ(Status_Of(out), 200) << out;
            EXPECT_NE(out.find("{ \"success\": true, \"user\": \""), std::string::npos) << out;
            EXPECT_EQ(Session_Check(Session_Of(out).token.c_str(), "pellucor"), 0);
        } else {
            // One answer for every refusal: it tells nobody which part was wrong.
            EXPECT_EQ(out, kWrongReply);
            std::string logged = log.Take();
            EXPECT_NE(logged.find(std::string("login refused: user \"") + c.user + "\" from 192.0.2.1"),
                      std::string::npos)
                << logged;
            EXPECT_EQ(logged.find(c.password), std::string::npos) << logged;
        }
    }
}

// A refusal of an account that may not log in costs what a wrong password
// costs: the wait PAM asks for after a failure is served on both.
TEST_F(Front_Door, RefusalsWaitAlike)
{
    Use_Pam(400000);
    Add_Account("alice", "right-pw", true);
    Add_Account("bob", "right-pw", false);
    struct Case {
        const char *what, *user, *password;
    } cases[] = {
        {"wrong password", "alice", "wrong-pw"},
        {"not an administrator", "bob", "right-pw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(Log_In(c.user, c.password), kWrongReply);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double waited = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
        // PAM's wait is its delay give or take up to a half, at random.
        EXPECT_GE(waited, 0.2);
    }
}

TEST_F(Front_Door, SessionEndsWithItsAccount)
{
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> commands;  // run mid-session; "{}" is the user
        std::string conf_after;                          // the [Login] section then
        bool still_valid;
    };
    const Case cases[] = {
        {"nothing changed", {}, "", true},
        {"locked (usermod -L)", {{"usermod", "-L", "{}"}}, "", false},
        {"locked (passwd -l)", {{"passwd", "-l", "{}"}}, "", false},
        {"expired (usermod -e 1)", {{"usermod", "-e", "1", "{}"}}, "", false},
        {"deleted", {{"userdel", "{}"}}, "", false},
        {"removed from the group", {{"gpasswd", "-d", "{}", "sudo"}}, "", false},
        {"another group named by the setting", {}, "[Login]\nAdmin_Group = root\n", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Write_Nas_Conf("[Network]\nInterfaces = eth0\n");
        std::string user = "user" + std::to_string(n++);
        Add_Account(user, "right-pw", true);
        Session s = Session_Of(Log_In(user, "right-pw"));
        ASSERT_FALSE(s.token.empty());
        for (std::vector<std::string> argv : c.commands) {
            for (std::string &a : argv)
                if (a == "{}") a = user;
            pt::Run(argv);
        }
        Write_Nas_Conf("[Network]\nInterfaces = eth0\n" + c.conf_after);

        Request app;
        app.method = "GET";
        app.cookie = s.Cookie();
        app.csrf_header = s.csrf;
        std::string out = Run_Cgi(PELLUCOR_CGI_PATH, app);
        EXPECT_EQ(out.find("\"error_code\": 5000") == std::string::npos, c.still_valid) << out;
        Request netif = app;
        netif.method = "POST";
        out = Run_Cgi("nas-netif", netif);
        EXPECT_EQ(Status_Of(out), c.still_valid ? 200 : 403) << "nas-netif: " << out;
        Request status = netif;
        status.body = "act=status&app=pellucor";
        out = Run_Cgi("nas-login", status);
        EXPECT_NE(out.find(c.still_valid ? "\"session\": true" : "\"session\": false"), std::string::npos) << out;
        // Ended for good: giving the account back its rights revives nothing.
        EXPECT_EQ(Session_Count(), c.still_valid ? 1 : 0);
        Session_Revoke(s.token.c_str());
    }
}

// Failures of a name or of an address make the next attempt wait, doubling up
// to a minute; within the wait even the right password is not tried; after
// it, the right password gets in and the count starts afresh.
TEST_F(Front_Door, BackOffGrowsAndTheOwnerStillGetsIn)
{
    Add_Account("alice", "right-pw", true);
    Add_Account("bob", "right-pw", true);
    System_Log log;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Log_In("alice", "wrong-pw"), kWrongReply) << "free failure " << i;
    const int waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (int wait : waits) {
        SCOPED_TRACE("wait " + std::to_string(wait));
        EXPECT_EQ(Log_In("alice", "wrong-pw"), kWrongReply);
        // The wait the record holds for the name and for the address.
        for (const char *key : {"user alice ", "addr 192.0.2.1 "}) {
            std::string record = Read_File(kGuardFile);
            size_t at = record.find(key);
            ASSERT_NE(at, std::string::npos) << record;
            long long failures = 0, until = 0, last = 0;
            std::istringstream(record.substr(at + strlen(key))) >> failures >> until >> last;
            EXPECT_EQ(until - last, wait * 1000LL) << key;
        }
        // Within the wait even the right password is not tried; Retry-After
        // counts the whole seconds left.
        Hold_For(30);
        std::string out = Log_In("alice", "right-pw");
        std::string after = Header_Of(out, "Retry-After");
        EXPECT_TRUE(atoi(after.c_str()) >= 25 && atoi(after.c_str()) <= 30) << out;
        EXPECT_EQ(out, "Status: 429 Too Many Requests\r\nRetry-After: " + after + "\r\n" + kHeader +
                           "{ \"success\": false, \"error\": \"too-many-attempts\", \"retry_after\": " + after +
                           " }\n");
        std::string logged = log.Take();
        EXPECT_NE(logged.find("login refused: user \"alice\" from 192.0.2.1: too many failed logins"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(logged.find("right-pw"), std::string::npos) << logged;
        Let_Time_Pass(30);
    }
    // Inside a wait, the name is held back from every address and the
    // address for every name; others go ahead.
    EXPECT_EQ(Log_In("alice", "wrong-pw"), kWrongReply);
    struct Case {
        const char *what, *user, *addr;
        int status;
    } cases[] = {
        {"the name from another address", "alice", "198.51.100.7", 429},
        {"another name from the address", "bob", "192.0.2.1", 429},
        {"the address by its IPv4-mapped form", "bob", "::ffff:192.0.2.1", 429},
        {"another name from another address", "bob", "198.51.100.7", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Status_Of(Log_In(c.user, "right-pw", c.addr)), c.status);
    }
    Let_Time_Pass(60);
    std::string out = Log_In("alice", "right-pw");
    EXPECT_EQ(Status_Of(out), 200) << out;
    EXPECT_EQ(Read_File(kGuardFile).find("alice"), std::string::npos);
    EXPECT_EQ(Read_File(kGuardFile).find("192.0.2.1"), std::string::npos);
    // Root's alone, and so is its folder.
    struct stat dir, file;
    ASSERT_EQ(stat("/var/lib/nas/login-guard", &dir), 0);
    ASSERT_EQ(stat(kGuardFile, &file), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// Attempts sent all at once are counted before any password is checked: of
// a burst after ten failures, one is tried and starts a wait of half a
// minute, which holds back all the others.
TEST_F(Front_Door, ParallelAttemptsAreCountedFirst)
{
    Add_Account("alice", "right-pw", true);
    Make_Dirs("/var/lib/nas/login-guard");
    chmod("/var/lib/nas/login-guard", 0700);
    const std::string last = std::to_string(time(nullptr) * 1000LL - 60000);
    Write_File(kGuardFile, "user alice 10 0 " + last + "\naddr 192.0.2.1 10 0 " + last + "\n", 0600);
    std::vector<pid_t> children;
    for (int i = 0; i < 12; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string out = Log_In("alice", "wrong-pw");
            _exit(Status_Of(out) == 401 ? 1 : Status_Of(out) == 429 ? 2 : 3);
        }
        children.push_back(pid);
    }
    int refused = 0, held_back = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        refused += WEXITSTATUS(status) == 1;
        held_back += WEXITSTATUS(status) == 2;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(held_back, 11);
}

// The record holds a fixed number of entries, the longest quiet dropped; a
// wait in it never exceeds a minute, whatever the clock or the file says.
TEST_F(Front_Door, BackOffRecordStaysSmallAndBounded)
{
    Add_Account("alice", "right-pw", true);
    Make_Dirs("/var/lib/nas/login-guard");
    chmod("/var/lib/nas/login-guard", 0700);
    long long now = time(nullptr) * 1000LL;
    std::string table;
    for (int i = 0; i < 1000; ++i)
        table += "user flood" + std::to_string(i) + " 3 0 " + std::to_string(now - 1000 + i) + "\n";
    Write_File(kGuardFile, table, 0600);
    EXPECT_EQ(Log_In("nobody-here", "x", "203.0.113.5"), kWrongReply);
    std::string after = Read_File(kGuardFile);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1000 + 1) << "entries and the heading";
    EXPECT_NE(after.find("user nobody-here 1 "), std::string::npos);
    EXPECT_NE(after.find("addr 203.0.113.5 1 "), std::string::npos);
    EXPECT_EQ(after.find("user flood0 "), std::string::npos);
    EXPECT_EQ(after.find("user flood1 "), std::string::npos);
    EXPECT_NE(after.find("user flood2 "), std::string::npos);

    // A wait far in the future (a clock set back since): a minute at most,
    // and over once the minute has passed.
    Write_File(kGuardFile, "user alice 9 " + std::to_string(now + 1000000000) + " " + std::to_string(now) + "\n", 0600);
    EXPECT_EQ(Header_Of(Log_In("alice", "right-pw"), "Retry-After"), "60");
    Let_Time_Pass(60);
    EXPECT_EQ(Status_Of(Log_In("alice", "right-pw")), 200);
}

// One-time names from as many addresses, more than the record holds, come
// after a name was throttled: the name's wait and count stay, and its next
// guess still waits.
TEST_F(Front_Door, FloodOfNamesLeavesAThrottledNameWaiting)
{
    Add_Account("alice", "right-pw", true);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Log_In("alice", "wrong-pw"), kWrongReply);
        Let_Time_Pass(60);
    }
    ASSERT_NE(Read_File(kGuardFile).find("user alice 12 "), std::string::npos);
    for (int i = 0; i < 520; ++i) {
        std::string addr = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_EQ(Log_In("once" + std::to_string(i), "x", addr), kWrongReply) << i;
    }
    std::string record = Read_File(kGuardFile);
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1000 + 1) << "entries and the heading";
    EXPECT_NE(record.find("user alice 12 "), std::string::npos);
    EXPECT_NE(record.find("addr 192.0.2.1 12 "), std::string::npos);
    // However long the flood took, the name is inside a wait now.
    Hold_For(30);
    std::string out = Log_In("alice", "right-pw", "127.1.0.1");
    EXPECT_EQ(Status_Of(out), 429) << out;
    EXPECT_FALSE(Header_Of(out, "Retry-After").empty()) << out;
}

// Which entry makes room for a newcomer (a new name from a new address) in a
// full record: never one inside its wait, nor one of the attempt's own, and
// of the others the one that holds back least. With no room to be had, the
// newcomer waits, untried and uncounted, for the first waits to end.
TEST_F(Front_Door, FullRecordKeepsEveryWait)
{
    Add_Account("alice", "right-pw", true);
    struct Case {
        const char *what;
        int quiet;        // entries past their wait (one failure each), the rest inside one
        bool known_name;  // the newcomer's name has one of the quiet entries
        bool tried;
    } cases[] = {
        {"every entry inside its wait", 0, false, false},
        {"room for the name but not the address", 1, false, false},
        {"the name's own entry is the only one quiet", 1, true, false},
        {"room for both", 2, false, true},
    };
    Make_Dirs("/var/lib/nas/login-guard");
    chmod("/var/lib/nas/login-guard", 0700);
    System_Log log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long long now = time(nullptr) * 1000LL;
        std::string table;
        for (int i = 0; i < 1000; ++i) {
            bool quiet = i < c.quiet;
            std::string key = quiet && c.known_name ? "alice" : "flood" + std::to_string(i);
            // The waits end from 50 s on (long enough for a busy machine); the
            // quiet entries are the newest.
            table += "user " + key +
                     (quiet ? " 1 0 " + std::to_string(now)
                            : " 9 " + std::to_string(now + 50000 + i) + " " + std::to_string(now - 5000)) +
                     "\n";
        }
        Write_File(kGuardFile, table, 0600);
        std::string out = Log_In(c.known_name ? "alice" : "newcomer", "wrong-pw", "203.0.113.5");
        std::string after = Read_File(kGuardFile);
        for (int i = c.quiet; i < 1000; ++i)
            ASSERT_NE(after.find("user flood" + std::to_string(i) + " 9 "), std::string::npos) << i;
        if (c.tried) {
            EXPECT_EQ(out, kWrongReply);
            EXPECT_NE(after.find("user newcomer 1 "), std::string::npos);
            EXPECT_NE(after.find("addr 203.0.113.5 1 "), std::string::npos);
            EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1000 + 1);
        } else {
            EXPECT_EQ(Status_Of(out), 429) << out;
            int retry = atoi(Header_Of(out, "Retry-After").c_str());
            EXPECT_TRUE(retry >= 1 && retry <= 50) << out;
            EXPECT_EQ(after, table) << "nothing counted";
            EXPECT_NE(log.Take().find("the record of failed logins is full of waits; the next try in"),
                      std::string::npos);
        }
    }
    // A name that kept failing outlasts one-time names that came after it.
    long long now = time(nullptr) * 1000LL;
    std::string table = "user alice 12 " + std::to_string(now - 2000) + " " + std::to_string(now - 62000) + "\n";
    for (int i = 1; i < 1000; ++i) table += "user once" + std::to_string(i) + " 1 0 " + std::to_string(now) + "\n";
    Write_File(kGuardFile, table, 0600);
    EXPECT_EQ(Log_In("newcomer", "wrong-pw", "203.0.113.5"), kWrongReply);
    EXPECT_NE(Read_File(kGuardFile).find("user alice 12 "), std::string::npos);
    EXPECT_EQ(Status_Of(Log_In("alice", "wrong-pw", "203.0.113.6")), 401);
    EXPECT_EQ(Status_Of(Log_In("alice", "right-pw", "203.0.113.7")), 429) << "the count went on from 12";
}

TEST_F(Front_Door, LoginFromAnotherSiteIsRefused)
{
    Add_Account("alice", "right-pw", true);
    struct Case {
        const char *what;
        std::string origin, referer, host, scheme;
        bool in;
    };
    const Case cases[] = {
        {"same origin", "http://nas.local:8080", "", "nas.local:8080", "", true},
        {"same origin, host in capitals", "http://NAS.local:8080", "", "nas.local:8080", "", true},
        {"same origin, default port written out", "http://nas.local", "", "nas.local:80", "http", true},
        {"same origin over https", "https://nas.local", "", "nas.local", "https", true},
        {"same origin, IPv6 host", "http://[::1]:8080", "", "[::1]:8080", "", true},
        {"no Origin, Referer of the site", "", "http://nas.local:8080/login.html?x=1", "nas.local:8080", "", true},
        {"neither header (a script, curl)", "", "", "nas.local:8080", "", true},
        {"another site", "http://evil.example", "", "nas.local:8080", "", false},
        {"another port", "http://nas.local:9000", "", "nas.local:8080", "", false},
        {"another scheme", "http://nas.local", "", "nas.local", "https", false},
        {"a host that only begins alike", "http://nas.local.evil.example:8080", "", "nas.local:8080", "", false},
        {"opaque origin", "null", "", "nas.local:8080", "", false},
        {"Origin with a path", "http://nas.local:8080/x", "", "nas.local:8080", "", false},
        {"Origin of another site wins over a Referer of ours", "http://evil.example",
         "http://nas.local:8080/login.html", "nas.local:8080", "", false},
        {"no Origin, Referer of another site", "", "http://evil.example/page", "nas.local:8080", "", false},
        {"Origin but no Host", "http://nas.local:8080", "", "", "", false},
    };
    System_Log log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        r.body = "act=login&user=alice&password=right-pw";
        r.remote_addr = "192.0.2.1";
        r.origin = c.origin;
        r.referer = c.referer;
        r.host = c.host;
        r.scheme = c.scheme;
        std::string out = Run_Cgi("nas-login", r);
        if (c.in) {
            EXPECT_EQ(Status_Of(out), 200) << out;
            EXPECT_NE(out.find("Set-Cookie: nas_sid="), std::string::npos);
        } else {
            EXPECT_EQ(out, "Status: 403 Forbidden\r\n" + std::string(kHeader) +
                               "{ \"success\": false, \"error\": \"cross-site\" }\n");
            EXPECT_NE(log.Take().find("login refused from 192.0.2.1: sent from a page of another site"),
                      std::string::npos);
        }
    }
    // Nothing was tried, so nothing was counted.
    EXPECT_EQ(Read_File(kGuardFile).find("alice"), std::string::npos);
}

// Sessions long over are cleared at each login, with no operator's command.
TEST_F(Front_Door, LoginPurgesEndedSessions)
{
    Add_Account("alice", "right-pw", true);
    char token[33], csrf[33];
    ASSERT_EQ(Session_Create_With_Csrf("admin", "*", 3600, token, csrf), 0);
    std::vector<std::string> files = List_Dir(SESSION_STORE_DIR);
    ASSERT_EQ(files.size(), 1u);
    const std::string path = std::string(SESSION_STORE_DIR "/") + files[0];
    std::string text = Read_File(path);
    size_t at = text.find("expires=");
    Write_File(path, text.substr(0, at) + "expires=" + std::to_string(time(nullptr) - 1) + "\n", 0600);
    EXPECT_EQ(Status_Of(Log_In("alice", "right-pw")), 200);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Session_Count(), 1);
}

}  // namespace
