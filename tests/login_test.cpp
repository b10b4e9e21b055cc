// The platform's login and interface-list endpoints as the web server runs
// them: cookies and their flags, the anti-forgery header, refused requests.
// (A password accepted by PAM is covered by the browser tests, which make a
// real user in their sandbox.)
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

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
};

std::string Run_Cgi(const std::string &program, const Request &r)
{
    std::string binary = Build_Dir() + "/login/" + program;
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
        execl(binary.c_str(), program.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    ssize_t w = write(in[1], r.body.data(), r.body.size());
    (void)w;
    close(in[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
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
            EXPECT_EQ(out, std::string(kHeader) + "{\"interfaces\":[\"eth0\",\"lan2\"],\"default\":\"lan2\",\"success\":true}\n");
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
    std::string out = Run_Cgi("nas-login", forged);
    EXPECT_EQ(out.rfind("Status: 403", 0), 0u) << out;
    EXPECT_EQ(Session_Check(token, "pellucor"), 0);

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

}  // namespace
