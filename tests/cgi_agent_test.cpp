// The CGI agent's request decoding and cookies, and the login sessions behind
// Revive_Session (the store and the nas-session command).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "cgi_agent.h"
#include "harness.h"
#include "session_store.h"

using namespace pt;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The size is passed along with the pointer, so a raw NUL inside the text reaches the decoder
// instead of ending it.
Params Decode(const std::string &text)
{
    Params out;
    O_CGI_AGENT::Decode_Urlencoded(text.data(), text.size(), out);
    return out;
}

// An agent holding the parameters of one urlencoded text.
struct Decoded_Agent : O_CGI_AGENT {
    // Fills the parameters directly, so the getters can be tested without an environment or a body
    // on stdin.
    explicit Decoded_Agent(const std::string &text) { Decode_Urlencoded(text.data(), text.size(), params_); }
};

// The defaults describe a GET with no query and no body. The pointer members are borrowed: the
// strings behind them must live until Agent has been called.
struct Request {
    const char *method = "GET";
    std::string query;
    const char *type = nullptr;    // CONTENT_TYPE
    const char *length = nullptr;  // CONTENT_LENGTH; null: the body's size when a body is given
    std::string body;
    const char *cookie = nullptr;
    const char *csrf = nullptr;  // the X-NAS-CSRF request header
};

// Builds the agent as the web server would start us: environment and stdin.
std::unique_ptr<O_APP_CGI_AGENT> Agent(const Request &r)
{
    // The environment outlasts each request, so a header left over from the previous case would
    // leak into this one.
    for (const char *var : {"QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "HTTP_COOKIE", SESSION_CSRF_HEADER_VAR})
        unsetenv(var);
    setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
    setenv("REQUEST_METHOD", r.method, 1);
    setenv("QUERY_STRING", r.query.c_str(), 1);
    if (r.type) setenv("CONTENT_TYPE", r.type, 1);
    // A given length wins over the real one, which lets a case misstate it: "100" with the five
    // bytes "act=b" is a body that ends too soon.
    std::string length = r.length ? r.length : std::to_string(r.body.size());
    // With neither a body nor a length the variable stays unset, rather than being "0".
    if (r.length || !r.body.empty()) setenv("CONTENT_LENGTH", length.c_str(), 1);
    if (r.cookie) setenv("HTTP_COOKIE", r.cookie, 1);
    if (r.csrf) setenv(SESSION_CSRF_HEADER_VAR, r.csrf, 1);
    // A memory file takes a body of any size used here without a second process to read it; a pipe
    // would block once full. Reads meet the end of file right after the last byte.
    int fd = memfd_create("body", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, r.body.data(), r.body.size()), static_cast<ssize_t>(r.body.size()));
    // Writing left the offset at the end, and the copy on descriptor 0 shares it: without this the
    // agent would read nothing.
    lseek(fd, 0, SEEK_SET);
    // Replaces the test process's own stdin, so each call discards the body of the one before.
    dup2(fd, 0);
    close(fd);
    return std::make_unique<O_APP_CGI_AGENT>(0, 0);
}

// Makes an absent parameter differ from one that is present but empty.
std::string Param(O_CGI_AGENT &a, const char *name)
{
    const char *v = a.Get_Param(name);
    return v ? v : "<null>";
}

// Names with a leading dot are skipped, which covers "." and ".." as well as hidden files. A store
// that does not exist yet counts as empty.
std::vector<std::string> Session_Files()
{
    std::vector<std::string> out;
    DIR *d = opendir(SESSION_STORE_DIR);
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(std::string(SESSION_STORE_DIR "/") + e->d_name);
    closedir(d);
    return out;
}

// Runs argv with input on its stdin; collects its stdout.
int Capture(const std::vector<std::string> &args, const std::string &input, std::string *out)
{
    // These descriptors all close on exec; only the copies made by dup2 on 0, 1 and 2 stay open in
    // the program that is run.
    int in = memfd_create("in", MFD_CLOEXEC), p[2];
    EXPECT_EQ(write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    lseek(in, 0, SEEK_SET);
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. 127 is the shell's code for a command not found, and _exit
        // keeps the child out of the parent's exit handlers.
        _exit(127);
    }
    close(in);
    // While the parent held this end open, the read loop below would never see the end of the
    // output.
    close(p[1]);
    char buf[256];
    ssize_t n;
    // The output is drained before the wait, since a child blocked on a full pipe would never
    // exit. It is read even when the caller does not want it.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        if (out) out->append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128, so it cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The hash comes from a separate program, so a mistake in the store's own hashing would show. The
// tool prints 64 hex digits and then a file name, which is cut off.
std::string Sha256_Hex(const std::string &text)
{
    std::string out;
    EXPECT_EQ(Capture({"sha256sum"}, text, &out), 0);
    return out.substr(0, 64);
}

// nas-session is built beside pellucor-cgi.
int Nas_Session(std::vector<std::string> args, std::string *out)
{
    // Swaps the last "/cgi/" and what follows it: "/b/cgi/pellucor-cgi" leads to
    // "/b/platform/nas-session".
    std::string cgi = PELLUCOR_CGI_PATH;
    args.insert(args.begin(), cgi.substr(0, cgi.rfind("/cgi/")) + "/platform/nas-session");
    return Capture(args, "", out);
}

}  // namespace

// ---- Decoding ------------------------------------------------------------

TEST(CgiDecode, UrlencodedTable)
{
    // Pairs are split at the first '=' before any decoding, so "a=b=c" has the value "b=c" while
    // "%61%3Db=c" has the key "a=b". A key without '=' gets an empty value, and a pair with an
    // empty key is dropped. Repeated keys are all kept, in order.
    struct Case {
        const char *text;
        Params params;
    } cases[] = {
        {"act=list-containers&name=box", {{"act", "list-containers"}, {"name", "box"}}},
        {"a=%41%62%2f%3D", {{"a", "Ab/="}}},
        {"a=x+y%20z", {{"a", "x y z"}}},
        {"a=%2B", {{"a", "+"}}},
        {"a=%C3%A9", {{"a", "\xc3\xa9"}}},
        // Broken escapes stay as they are.
        {"a=%&b=%4&c=%zz&d=%4g&e=100%", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "%4g"}, {"e", "100%"}}},
        // A NUL can't reach a C caller whole: that parameter is dropped.
        {"a=%00&b=2&c%00=3&d=x%00y", {{"b", "2"}}},
        {"flag&=v&&k=", {{"flag", ""}, {"k", ""}}},
        {"a=b=c&%61%3Db=c", {{"a", "b=c"}, {"a=b", "c"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"", {}},
        {"&&&", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(Decode(c.text), c.params) << c.text;
    // Raw NUL bytes in a body count like %00.
    EXPECT_EQ(Decode(std::string("a=x\0y&b=1", 9)), (Params{{"b", "1"}}));
}

TEST(CgiDecode, ParamsAndBooleans)
{
    Decoded_Agent a(
        "act=first&act=second&empty=&t1=1&t2=TRUE&t3=Yes&t4=on&f1=0&f2=false&f3=NO&f4=Off"
        "&x1=2&x2=y&x3=&x4=truex&x5=%20true");
    EXPECT_EQ(Param(a, "act"), "first") << "the first of repeated keys counts";
    EXPECT_EQ(Param(a, "empty"), "");
    EXPECT_EQ(a.Get_Param("absent"), nullptr);
    EXPECT_EQ(a.Get_Param(nullptr), nullptr);
    // rc_zero says whether the call must return 0; value is what it must then store.
    struct Case {
        const char *name;
        int rc_zero, value;
    } cases[] = {{"t1", 1, 1}, {"t2", 1, 1}, {"t3", 1, 1}, {"t4", 1, 1}, {"f1", 1, 0}, {"f2", 1, 0}, {"f3", 1, 0},
                 {"f4", 1, 0}, {"x1", 0, 0}, {"x2", 0, 0}, {"x3", 0, 0}, {"x4", 0, 0}, {"x5", 0, 0}, {"absent", 0, 0}};
    for (const auto &c : cases) {
        // 77 is neither boolean, so it shows that a refused or absent parameter leaves the
        // caller's variable untouched.
        int v = 77;
        EXPECT_EQ(a.Get_Boolean_Param(c.name, v) == 0, c.rc_zero == 1) << c.name;
        EXPECT_EQ(v, c.rc_zero ? c.value : 77) << c.name;
    }
}

TEST(CgiRequest, QueryAndFormBody)
{
    const char *form = "application/x-www-form-urlencoded";
    // Large enough to need more than a small fixed buffer, yet below the request limit.
    const std::string big_value(60 * 1024, 'v');
    struct Case {
        const char *what;
        Request r;
        const char *act, *name;  // expected; "<null>" when absent
    } cases[] = {
        {"GET query", {"GET", "act=get-ip&name=box"}, "get-ip", "box"},
        {"GET ignores a body", {"GET", "act=a", form, nullptr, "name=box"}, "a", "<null>"},
        {"POST body", {"POST", "", form, nullptr, "act=install&name=b%20x"}, "install", "b x"},
        {"POST with charset",
         {"POST", "", "application/x-www-form-urlencoded; charset=UTF-8", nullptr, "act=x"},
         "x",
         "<null>"},
        {"query before body: first wins", {"POST", "act=q", form, nullptr, "act=b&name=n"}, "q", "n"},
        {"other content type: body ignored",
         {"POST", "act=q", "multipart/form-data", nullptr, "name=n"},
         "q",
         "<null>"},
        {"look-alike content type: body ignored",
         {"POST", "act=q", "application/x-www-form-urlencodedx", nullptr, "name=n"},
         "q",
         "<null>"},
        {"large value within the limit", {"POST", "", form, nullptr, "act=a&name=" + big_value}, "a", nullptr},
        // A refused request part drops the whole request.
        {"body over the limit",
         {"POST", "act=q", form, nullptr, "act=b&name=" + std::string(CGI_MAX_REQUEST_SIZE, 'x')},
         "<null>",
         "<null>"},
        {"body shorter than CONTENT_LENGTH", {"POST", "act=q", form, "100", "act=b"}, "<null>", "<null>"},
        {"CONTENT_LENGTH not a number", {"POST", "act=q", form, "12abc", "act=b"}, "<null>", "<null>"},
        {"CONTENT_LENGTH negative", {"POST", "act=q", form, "-1", "act=b"}, "<null>", "<null>"},
        {"CONTENT_LENGTH huge", {"POST", "act=q", form, "99999999999999999999999", "act=b"}, "<null>", "<null>"},
        {"query over the limit", {"GET", "act=q&name=" + std::string(CGI_MAX_REQUEST_SIZE, 'x')}, "<null>", "<null>"},
    };
    // Query and body end up in one list, query first, so "act=q" with the body "act=b&name=n"
    // gives q and n.
    for (const auto &c : cases) {
        auto agent = Agent(c.r);
        EXPECT_EQ(Param(*agent, "act"), c.act) << c.what;
        if (c.name) {
            EXPECT_EQ(Param(*agent, "name"), c.name) << c.what;
        } else {
            // A null name in the table stands for the large value, which is compared here as a
            // whole to show that nothing was cut.
            EXPECT_EQ(Param(*agent, "name"), big_value) << c.what;
        }
    }
}

TEST(CgiRequest, Cookies)
{
    // Cookie names must match whole, and the first of two equal names wins. "nas_sid=" is a cookie
    // with an empty value, whereas "nas_sid" without '=' is no cookie.
    struct Case {
        const char *header, *expected;
    } cases[] = {
        {"nas_sid=abc", "abc"},
        {"theme=dark; nas_sid=tok; lang=en", "tok"},
        {"nas_sid=first; nas_sid=second", "first"},
        {";;  nas_sid=x  ; other", "x"},
        {"nas_sid=", ""},
        {"xnas_sid=a; nas_sidx=b", "<null>"},
        {"nas_sid", "<null>"},
        {"", "<null>"},
    };
    for (const auto &c : cases) {
        Request r;
        r.cookie = c.header;
        auto agent = Agent(r);
        const char *v = agent->Get_Cookie(SESSION_COOKIE_NAME);
        EXPECT_EQ(std::string(v ? v : "<null>"), c.expected) << c.header;
    }
}

TEST(CgiRequest, ContentTypeHeader)
{
    char path[] = "/tmp/pellucor-header-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and nothing is left behind if the test fails
    // later.
    unlink(path);
    // Text still buffered from earlier output would otherwise land in the file.
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    {
        auto agent = Agent(Request{});
        agent->Print_Content_Type_Header();
    }  // the agent's end flushes
    // Stdout is restored only after the agent is gone, since its end flushes the header; done
    // earlier, the header would go to the test's own output.
    dup2(saved, 1);
    close(saved);
    char buf[256] = {0};
    // Descriptor 1 shared this file's offset, which now stands after the header, so the read names
    // offset 0 explicitly.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kHeader);
}

// ---- Sessions ------------------------------------------------------------

using Session = Sandboxed;

TEST_F(Session, ValidTokenForItsAppsOnly)
{
    // 32 characters and the terminator.
    char token[33] = {0};
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, token), 0);
    EXPECT_EQ(strlen(token), 32u);
    EXPECT_EQ(Session_Check(token, "pellucor"), 0);
    EXPECT_NE(Session_Check(token, "other"), 0);
    EXPECT_NE(Session_Check(token, "pellucorx"), 0);
    EXPECT_NE(Session_Check(token, ""), 0);

    char every[33], some[33];
    // An app list is either "*" for every app or names parted by commas. Each name counts only
    // whole, so "pellu" does not match "files,pellucor".
    ASSERT_EQ(Session_Create("admin", "*", 3600, every), 0);
    ASSERT_EQ(Session_Create("admin", "files,pellucor", 3600, some), 0);
    EXPECT_STRNE(every, some);
    for (const char *app : {"pellucor", "files"}) {
        EXPECT_EQ(Session_Check(every, app), 0) << app;
        EXPECT_EQ(Session_Check(some, app), 0) << app;
    }
    EXPECT_NE(Session_Check(some, "pellu"), 0);

    // Through the agent, with the token as the browser sends it: the
    // anti-forgery header must match the session's own.
    char csrf[33];
    ASSERT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
    // The request keeps only a pointer to this text, so it must outlive the agents built below.
    std::string cookie = "theme=x; " SESSION_COOKIE_NAME "=" + std::string(token);
    Request r;
    r.cookie = cookie.c_str();
    EXPECT_NE(Agent(r)->Revive_Session(0, "pellucor"), 0) << "no anti-forgery header";
    // This value has the form of a real token, so the refusal comes from the mismatch and not from
    // its shape.
    r.csrf = some;
    EXPECT_NE(Agent(r)->Revive_Session(0, "pellucor"), 0) << "another value";
    r.csrf = csrf;
    EXPECT_EQ(Agent(r)->Revive_Session(0, "pellucor"), 0);
    // The right cookie and header still do not open another app.
    EXPECT_NE(Agent(r)->Revive_Session(0, "other"), 0);
    EXPECT_NE(Agent(Request{})->Revive_Session(0, "pellucor"), 0) << "no cookie";
}

TEST_F(Session, MalformedUnknownRevokedAndExpiredTokensAreRefused)
{
    char token[33];
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, token), 0);
    std::string upper = token;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    // Wrong lengths of 31 and 33, wrong characters, and a path that is exactly 32 characters long,
    // so its length alone would not refuse it. The last one is well formed but belongs to no
    // session. A token made only of digits has no upper-case form, so its first character becomes
    // Z to keep the case malformed.
    const std::string bad[] = {"",
                               std::string(token).substr(0, 31),
                               std::string(token) + "0",
                               upper == token ? "Z" + upper.substr(1) : upper,
                               std::string(32, 'g'),
                               "../../../../etc/passwd0000000000",
                               std::string(32, '0')};
    for (const auto &t : bad) EXPECT_NE(Session_Check(t.c_str(), "pellucor"), 0) << t;
    EXPECT_NE(Session_Check(nullptr, "pellucor"), 0);
    EXPECT_NE(Session_Check(token, nullptr), 0);

    EXPECT_EQ(Session_Revoke(token), 0);
    EXPECT_NE(Session_Check(token, "pellucor"), 0);
    // Revoking twice succeeds both times, while text that is not a token at all is an error.
    EXPECT_EQ(Session_Revoke(token), 0) << "gone is gone";
    EXPECT_NE(Session_Revoke("not-a-token"), 0);
    EXPECT_TRUE(Session_Files().empty());

    // Expiry: sessions whose time has passed, without waiting for it. One a
    // request meets is removed there; the purge removes one nobody met.
    char met[33], unmet[33], live[33];
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, met), 0);
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, unmet), 0);
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, live), 0);
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        // A session's file is named after the hash of its token, which is how the test finds it.
        files[i] = std::string(SESSION_STORE_DIR "/") + Sha256_Hex(i == 0 ? met : unmet);
        std::string text = Read_File(files[i]);
        size_t at = text.find("expires=");
        ASSERT_NE(at, std::string::npos);
        // Everything from "expires=" on is replaced, which relies on that field being the last.
        // The mode stays 0600, since the store refuses files that others can read.
        Write_File(files[i], text.substr(0, at) + "expires=" + std::to_string(time(nullptr) - 1) + "\n", 0600);
    }
    EXPECT_NE(Session_Check(met, "pellucor"), 0);
    EXPECT_FALSE(Exists(files[0]));
    // A check removes only the session it was asked about, not other expired ones.
    EXPECT_TRUE(Exists(files[1]));
    // The result is the number removed: one, because met is already gone and live is not due.
    EXPECT_EQ(Session_Purge_Expired(), 1);
    EXPECT_FALSE(Exists(files[1]));
    EXPECT_EQ(Session_Check(live, "pellucor"), 0);

    char dummy[33];
    // A lifetime must be above zero and must not overflow when added to the clock. A line break in
    // the user or app is refused because the record holds one field per line, and the rest would
    // read as a field of its own.
    EXPECT_NE(Session_Create("admin", "pellucor", 0, dummy), 0);
    EXPECT_NE(Session_Create("admin", "pellucor", INT64_MAX, dummy), 0) << "expiry would overflow";
    EXPECT_NE(Session_Create("ad\nmin", "pellucor", 60, dummy), 0);
    EXPECT_NE(Session_Create("admin", "pel\nlucor", 60, dummy), 0);
}

// A session whose expiry is this very second is over: its time is up.
TEST_F(Session, ExpiryAtThisSecondIsOver)
{
    // A session lives while its expiry is later than the clock: with one second left it is valid,
    // with none it is over.
    struct Case {
        int64_t from_now;
        bool live;
    } cases[] = {{100, true}, {1, true}, {0, false}, {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from_now);
        int rc = 0;
        // Again when the clock's second turned between the write and the
        // check: the case would then be another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            char token[33];
            ASSERT_EQ(Session_Create("admin", "pellucor", 3600, token), 0);
            const std::string file = std::string(SESSION_STORE_DIR "/") + Sha256_Hex(token);
            const std::string text = Read_File(file);
            const size_t at = text.find("expires=");
            ASSERT_NE(at, std::string::npos);
            // Taken just before the write, so that the expiry and the comparison below rest on the
            // same second.
            const time_t now = time(nullptr);
            Write_File(file, text.substr(0, at) + "expires=" + std::to_string(now + c.from_now) + "\n", 0600);
            rc = Session_Check(token, "pellucor");
            // The same second before and after means the check saw the distance the case
            // describes; otherwise a new session is tried, five times at most.
            if (time(nullptr) == now) break;
        }
        EXPECT_EQ(rc == 0, c.live);
    }
}

TEST_F(Session, OnlyRootOnlyFilesCount)
{
    char token[33];
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, token), 0);
    std::string file = std::string(SESSION_STORE_DIR "/") + Sha256_Hex(token);
    ASSERT_TRUE(Exists(file));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0600. The folder
    // below only has to be closed to group and others.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(SESSION_STORE_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // One property is spoiled at a time and then restored. The successful check at the end shows
    // that each refusal came from that property alone and that a refused file is not deleted.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_NE(Session_Check(token, "pellucor"), 0) << "readable by others";
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chown(file.c_str(), 1000, 1000), 0);
    EXPECT_NE(Session_Check(token, "pellucor"), 0) << "owned by a user";
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    EXPECT_EQ(Session_Check(token, "pellucor"), 0);

    // A link planted in place of the file is not followed.
    std::string real = std::string(SESSION_STORE_DIR "/.real");
    // The link leads to the untouched, valid record, so only its being a link can cause the
    // refusal.
    ASSERT_EQ(rename(file.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
    EXPECT_NE(Session_Check(token, "pellucor"), 0);
    unlink(file.c_str());
    // A file whose stored hash is not the token's.
    Write_File(file, "hash=" + std::string(64, '0') + "\nuser=admin\napps=*\nexpires=99999999999\n", 0600);
    // The planted record has the right name and mode, allows every app and expires far ahead; only
    // the stored hash is wrong.
    EXPECT_NE(Session_Check(token, "pellucor"), 0);
}

TEST_F(Session, OnlyTheHashIsStored)
{
    char token[33];
    ASSERT_EQ(Session_Create("admin", "pellucor", 3600, token), 0);
    std::vector<std::string> files = Session_Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], std::string(SESSION_STORE_DIR "/") + Sha256_Hex(token));
    std::string text = Read_File(files[0]);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_NE(text.find("hash=" + Sha256_Hex(token)), std::string::npos);
    // Nothing anywhere in the platform's state holds the token.
    EXPECT_EQ(pt::Run({"grep", "-r", "-q", token, NAS_STATE_DIR}, false), 1);
}

TEST_F(Session, CommandCreatesAndRevokes)
{
    std::string out;
    ASSERT_EQ(Nas_Session({"create", "admin", "pellucor", "600"}, &out), 0);
    ASSERT_EQ(out.size(), 66u);  // the session token, then its anti-forgery token
    // The output is 32 characters, a line break, 32 more and a line break, so the second token
    // starts at offset 33.
    std::string token = out.substr(0, 32);
    EXPECT_EQ(out[32], '\n');
    EXPECT_EQ(out[65], '\n');
    // A request check needs both tokens, while the plain check below needs only the session's.
    EXPECT_EQ(Session_Check_Request(token.c_str(), out.substr(33, 32).c_str(), "pellucor"), 0);
    EXPECT_EQ(Session_Check(token.c_str(), "pellucor"), 0);
    EXPECT_EQ(Nas_Session({"revoke", token}, nullptr), 0);
    EXPECT_NE(Session_Check(token.c_str(), "pellucor"), 0);

    // Capture appends to the string, so it is emptied before each run whose output is examined.
    out.clear();
    ASSERT_EQ(Nas_Session({"create", "admin", "pellucor"}, &out), 0) << "default lifetime";
    EXPECT_EQ(Session_Check(out.substr(0, 32).c_str(), "pellucor"), 0);
    // An empty lifetime is an error, unlike one left out, which takes the default. Trailing
    // letters and a number too large for the type are refused as well.
    for (const char *ttl : {"0", "-5", "10x", "", "abc", "99999999999999999999"}) {
        out.clear();
        EXPECT_NE(Nas_Session({"create", "admin", "pellucor", ttl}, &out), 0) << ttl;
        // A failed create prints nothing on stdout, so a calling script cannot mistake part of the
        // output for a token.
        EXPECT_EQ(out, "") << ttl;
    }
    EXPECT_NE(Nas_Session({"revoke", "nonsense"}, nullptr), 0);
    EXPECT_NE(Nas_Session({}, nullptr), 0);
}
