// The platform's login and interface-list endpoints as the web server runs
// them: cookies and their flags, the anti-forgery header, refused requests.
// (A password accepted by PAM is covered by the browser tests, which make a
// real user in their sandbox.)
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include "harness.h"
#include "session_store.h"

using namespace pt;

namespace {

std::string Build_Dir()
{
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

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

}  // namespace
