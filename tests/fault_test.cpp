// Faults: the installer killed at random moments of an install, writers
// killed in the middle of a rewrite, the disk full during extraction, and a
// request process killed mid-reply. Random moments come from a seed that every
// failure prints.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "conf_file.h"
#include "file_lock.h"
#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"
#include "session_store.h"

using namespace pt;

namespace {

const std::string kNas = "[Network]\nInterfaces = eth0 eth1\nDefault_Interface = eth0\n";
const std::string kDead = std::string(kHeader) + "{ \"success\": true, \"status\": \"error\", \"error_code\": 3201 }\n";
const std::string kProgress = std::string(kApp) + "/etc/download.json";
const std::string kCatalog = std::string(kApp) + "/etc/containers.conf";
const std::string kImageDir = std::string(Http_Server::kRoot) + "/big";
const std::string kCache = std::string(kApp) + "/box/box.tar.xz";


uint32_t Seed()
{
    std::random_device rd;
    return rd();
}

void Sleep_Us(long us)
{
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long File_Size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A JSON dictionary, read strictly (no trailing bytes).
bool Is_Json_Dict(const std::string &text)
{
    json_tokener *tok = json_tokener_new();
    json_object *doc = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    bool ok = doc && json_tokener_get_error(tok) == json_tokener_success &&
              tok->char_offset == static_cast<int>(text.size()) && json_object_is_type(doc, json_type_object);
    json_object_put(doc);
    json_tokener_free(tok);
    return ok;
}

bool Conf_Parses(const std::string &path)
{
    _T_STR_SECT_NODE_ *s = nullptr;
    int rc = Read_Conf_File(path.c_str(), &s);
    Release_Sect_List(s);
    return rc == 0;
}

// The files the app keeps: all present and readable as what they are.
void Expect_Files_Parse(const char *name)
{
    // Absent until the first install writes it; never present and unreadable.
    if (Exists(kProgress)) {
        EXPECT_TRUE(Is_Json_Dict(Read_File(kProgress))) << Read_File(kProgress);
    }
    EXPECT_FALSE(Exists(kProgress + ".damaged"));
    EXPECT_TRUE(Conf_Parses(kCatalog));
    EXPECT_EQ(Is_Name_Correct(name), 1);
    _T_SETTINGS_ *s = nullptr;
    EXPECT_EQ(Read_Container_Conf(name, &s), 0);
    free(s);
}

// The lock is free right now (taken and given back without waiting).
// Reaps whatever ended among the processes this test adopted (installers and
// LXC's helpers re-parent to it).
void Reap_Adopted()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A request as the web server runs it, not waited for.
struct Request {
    pid_t pid = -1;
    int out = -1;
};

struct Session {
    std::string cookie, csrf;
};

Session New_Session()
{
    char token[33], csrf[33];
    EXPECT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
    return {std::string(SESSION_COOKIE_NAME "=") + token, csrf};
}

Request Spawn_Cgi(const std::string &query, const Session &session)
{
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    Request r;
    r.pid = Start_Cgi(query, session.cookie, session.csrf, out[1], 2,
                      {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"GATEWAY_INTERFACE", "CGI/1.1"}});
    close(out[1]);
    r.out = out[0];
    return r;
}

// Ends the request (SIGKILL unless it ended already); true when the kill
// is what ended it.
bool Kill_Request(Request &r)
{
    kill(r.pid, SIGKILL);
    int status = 0;
    waitpid(r.pid, &status, 0);
    close(r.out);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The container's state once LXC has finished any start or stop under way
// (one a killed request began goes on without it): "RUNNING" or "STOPPED",
// or the last state seen after 10 s.
std::string Settled_State(const char *name)
{
    std::string state;
    for (int i = 0; i < 200; ++i) {
        lxc_container *c = nullptr;
        if (Get_Container(name, &c) != 0) return "";
        state = c->state(c);
        lxc_container_put(c);
        if (state == "RUNNING" || state == "STOPPED") break;
        Sleep_Us(50000);
    }
    return state;
}

// The image of the install faults: busybox plus enough small files that
// unpacking takes a moment, and (served slowly) a download that does too.
void Publish_Big_Image()
{
    std::vector<fx::Item> items = fx::Busybox_Rootfs("from-image");
    std::mt19937 fill(7);
    for (const char *dir : {"rootfs/usr", "rootfs/usr/share", "rootfs/usr/share/filler"})
        items.push_back({fx::Kind::Dir, dir});
    for (int d = 0; d < 40; ++d) {
        std::string dir = "rootfs/usr/share/filler/" + std::to_string(d);
        items.push_back({fx::Kind::Dir, dir});
        for (int f = 0; f < 100; ++f) {
            std::string body(1024, ' ');
            for (char &c : body) c = static_cast<char>('a' + fill() % 16);
            items.push_back({fx::Kind::File, dir + "/" + std::to_string(f), body});
        }
    }
    Make_Dirs(kImageDir);
    fx::Write_Archive(kImageDir + "/box.tar.xz", items, fx::Pack::Xz_Blocks);
    Write_File(kImageDir + "/box.tar.xz.md5sum", fx::Md5_Hex(Read_File(kImageDir + "/box.tar.xz")) + "  box.tar.xz\n");
}

class Faults : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        // Installers and LXC's helpers outlive their parents: adopted here,
        // their ids can't be reused before this test reaps them.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        Make_Nas_Interface("eth1", false);
    }
    void TearDown() override
    {
        Stop_All_Container();
        Reap_Adopted();
    }

    // The catalog's box served slowly from the loopback server, its folder
    // ready for an install.
    void Prepare_Install()
    {
        server.reset(new Http_Server());
        Publish_Big_Image();
        Write_Catalog({{"box", "Box", server->Url("/slow/big/box.tar.xz"), "no"}});
        Make_Container_Folder("box");
        Write_Settings("box", "eth0", 0, 0, 0, 0);
        cookie = Login();
    }

    _T_PROGRESS_DATA_ Progress(const char *name = "box")
    {
        _T_PROGRESS_DATA_ rec{};
        rec.status = -99;
        if (Get_Install_Progress(name, &rec) != 0) rec.status = -99;
        return rec;
    }

    // get-progress until the entry leaves the install's running states.
    std::string Wait_End(int seconds = 180)
    {
        std::string last;
        for (int i = 0; i < seconds * 20; ++i) {
            last = Cgi("act=get-progress&name=box", cookie).out;
            if (last.find("\"finish\"") != std::string::npos || last.find("\"error\"") != std::string::npos)
                return last;
            usleep(50000);
        }
        return last;
    }

    // An install that runs to its end and leaves the image's container running.
    void Expect_Install_Succeeds()
    {
        ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
        EXPECT_EQ(Wait_End(), std::string(kHeader) + "{ \"success\": true, \"status\": \"finish\" }\n");
        EXPECT_EQ(Read_File(std::string(kApp) + "/containers/box/rootfs/etc/marker"), "from-image");
        EXPECT_NE(Cgi("act=list-containers", cookie).out.find("{ \"status\": \"running\", \"name\": \"box\""),
                  std::string::npos);
        Expect_Files_Parse("box");
    }

    std::unique_ptr<Http_Server> server;
    std::string cookie;
};

// ---- The installer killed at random moments --------------------------------

enum Phase { kDownload, kMd5, kExtract, kStart, kPhases };
const char *const kPhaseName[] = {"download", "md5", "extract", "start"};

class Installer_Kill : public Faults, public ::testing::WithParamInterface<int> {};

// Where the installer is now, from what it has left on disk.
Phase Phase_Now(const _T_PROGRESS_DATA_ &rec, long image_size)
{
    if (rec.status == 0)  // the image comes in under a name of its own until it is checked
        return File_Size(kCache) == image_size || File_Size(kCache + ".partial") == image_size ? kMd5 : kDownload;
    if (rec.status == 1) {
        _T_SETTINGS_ *s = nullptr;
        bool marked = Read_Container_Conf("box", &s) == 0 && s->auto_start == 1;
        free(s);
        return marked ? kStart : kExtract;
    }
    return kStart;
}

// Five kills per instance, ten instances in parallel: fifty kills, spread
// round the four phases.
TEST_P(Installer_Kill, EveryKillLeavesAnAppThatInstallsAgain)
{
    Prepare_Install();
    const uint32_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const long image_size = File_Size(kImageDir + "/box.tar.xz");
    int killed_in[kPhases] = {};
    for (int k = 0; k < 5; ++k) {
        const Phase aim = static_cast<Phase>((GetParam() + k) % kPhases);
        SCOPED_TRACE(std::string("kill ") + std::to_string(k) + " aimed at " + kPhaseName[aim]);
        Write_Settings("box", "eth0", 0, 0, 0, 0);  // no start mark until the installer sets it
        if (aim == kDownload || aim == kMd5) {
            unlink(kCache.c_str());
            unlink((kCache + ".md5sum").c_str());
        }
        ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);

        // Wait for the phase to begin, then a random while into it. The
        // "md5" phase is the sum file's fetch and the check.
        for (int i = 0;; ++i) {
            ASSERT_LT(i, 60000) << "the phase never came";
            _T_PROGRESS_DATA_ rec = Progress();
            if (rec.status >= 0) {
                Phase now = Phase_Now(rec, image_size);
                if (now >= aim) break;
            }
            usleep(1000);
        }
        const long window_us[] = {1200000, 250000, 150000, 2500000};
        Sleep_Us(std::uniform_int_distribution<long>(0, window_us[aim])(rng));

        _T_PROGRESS_DATA_ rec = Progress();
        ASSERT_GE(rec.status, 0);
        ASSERT_GT(rec.pid, 0);
        Phase at = Phase_Now(rec, image_size);
        ASSERT_EQ(kill(rec.pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(rec.pid, &status, 0), rec.pid) << "the installer is this test's adopted child";
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (killed) ++killed_in[at];

        Expect_Files_Parse("box");
        if (killed && Progress().status != 3) {
            EXPECT_EQ(Cgi("act=get-progress&name=box", cookie).out, kDead);
        }
        Expect_Install_Succeeds();
        if (HasFailure()) return;
        Stop_All_Container();
        Reap_Adopted();
    }
    printf("installer kills (seed %u): download %d, md5 %d, extract %d, start %d\n", seed, killed_in[kDownload],
           killed_in[kMd5], killed_in[kExtract], killed_in[kStart]);
    EXPECT_EQ(killed_in[0] + killed_in[1] + killed_in[2] + killed_in[3], 5);
}

INSTANTIATE_TEST_SUITE_P(Fifty, Installer_Kill, ::testing::Range(0, 10));

// ---- Writers killed mid-rewrite --------------------------------------------

struct Rewrite {
    const char *what;
    std::string path;
    std::function<int(int)> write;  // writes version 0 or 1
};

// A child rewrites the file back and forth for ever; it first reports the
// exact text of each version. The parent kills it at a random moment: the
// file holds one version or the other, whole.
TEST_F(Faults, KilledRewriteLeavesOldOrNewWhole)
{
    Write_Catalog({{"box", "Box", "u", "no"}, {"b", "B", "u", "no"}});
    Make_Container_Folder("box");
    Make_Container_Folder("b");
    Write_Settings("box", "eth0", 0, 0, 0, 0);
    Write_Share_Templates();
    _T_PROGRESS_DATA_ other{};
    other.status = 3;
    ASSERT_EQ(Set_Install_Progress("other", &other), 0);
    const std::string dir = std::string(kApp) + "/containers/box/";

    const Rewrite rewrites[] = {
        {"catalog", kCatalog,
         [](int v) {
             const std::string catalog = std::string(kApp) + "/etc/containers.conf";
             // Removing a section is Hide_Container's rewrite (without its
             // container work, so more kills land mid-write).
             if (v) return Set_Conf_File_Section(catalog.c_str(), "b", nullptr);
             _T_STR_PAIR_NODE_ *pairs = nullptr;
             Create_Pair_Node(&pairs, "Display", "B");
             Create_Pair_Node(&pairs, "Download_Url", "u");
             Create_Pair_Node(&pairs, "Support_HDMI", "no");
             int rc = Set_Conf_File_Pair_Values(catalog.c_str(), "b", pairs);
             Release_Pair_List(pairs);
             return rc;
         }},
        {"settings", dir + "container.conf",
         [](int v) {
             _T_SETTINGS_ s{};
             s.vnc_remote = v;
             s.auto_start = !v;
             snprintf(s.net, sizeof s.net, "%s", v ? "eth1" : "eth0");
             return Set_Container_Conf("box", &s);
         }},
        {"net", dir + "net", [](int v) { return Set_Container_Bridge("box", v ? "eth1" : "eth0"); }},
        {"share", dir + "share", [](int v) { return Set_Mount_Share_Folder("box", v); }},
        {"progress", kProgress,
         [](int v) {
             _T_PROGRESS_DATA_ rec{};
             rec.status = v ? 3 : 1;
             rec.start_time = 1700000000;
             return Set_Install_Progress("box", &rec);
         }},
    };
    const uint32_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const Rewrite &rw : rewrites) {
        SCOPED_TRACE(rw.what);
        int mid_write = 0;
        for (int round = 0; round < 60; ++round) {
            int pipe_fd[2];
            ASSERT_EQ(pipe(pipe_fd), 0);
            pid_t child = fork();
            if (child == 0) {
                close(pipe_fd[0]);
                std::string texts;
                for (int v = 0; v < 2; ++v) {
                    if (rw.write(v) != 0) _exit(2);
                    std::string t = Read_File(rw.path);
                    texts += std::to_string(t.size()) + "\n" + t;
                }
                if (write(pipe_fd[1], texts.data(), texts.size()) != static_cast<ssize_t>(texts.size())) _exit(3);
                close(pipe_fd[1]);
                for (int v = 0;; v ^= 1) rw.write(v);
            }
            close(pipe_fd[1]);
            std::string got = Read_To_End(pipe_fd[0]);
            std::string versions[2];
            size_t at = 0;
            for (std::string &v : versions) {
                size_t nl = got.find('\n', at);
                ASSERT_NE(nl, std::string::npos) << "the writer failed";
                size_t len = std::stoul(got.substr(at, nl - at));
                v = got.substr(nl + 1, len);
                at = nl + 1 + len;
            }
            ASSERT_NE(versions[0], versions[1]);
            Sleep_Us(std::uniform_int_distribution<long>(0, 10000)(rng));
            ASSERT_EQ(kill(child, SIGKILL), 0);
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
            std::string now = Read_File(rw.path);
            ASSERT_TRUE(now == versions[0] || now == versions[1]) << "round " << round << ":\n" << now;
            // A temporary file of the write left behind: it was mid-write.
            DIR *d = opendir(rw.path.substr(0, rw.path.rfind('/')).c_str());
            ASSERT_TRUE(d);
            while (dirent *e = readdir(d))
                if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
                    ++mid_write;
                    unlinkat(dirfd(d), e->d_name, 0);
                }
            closedir(d);
        }
        printf("%s: 60 kills, %d of them mid-write\n", rw.what, mid_write);
    }
}

// Found by the progress fuzzer (a false alarm of its own check, kept as a
// case): numbers in lenient spellings are read, and a write of another entry
// keeps their values, in plain form.
TEST_F(Faults, WriteKeepsForeignEntriesWithLenientNumbers)
{
    Write_File(kProgress, "{\"Ded\":07e,\"8stmatg_i(e\":01,\"ar\":1700000000,\"\377\":{\"ej\":59999}}");
    _T_PROGRESS_DATA_ rec{};
    rec.status = 1;
    ASSERT_EQ(Set_Install_Progress("box", &rec), 0);
    const std::string text = Read_File(kProgress);
    ASSERT_TRUE(Is_Json_Dict(text)) << text;
    json_object *doc = json_tokener_parse(text.c_str());
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "Ded", &v));
    EXPECT_EQ(json_object_get_double(v), 7.0);
    ASSERT_TRUE(json_object_object_get_ex(doc, "8stmatg_i(e", &v));
    EXPECT_EQ(json_object_get_int64(v), 1);
    ASSERT_TRUE(json_object_object_get_ex(doc, "ar", &v));
    EXPECT_EQ(json_object_get_int64(v), 1700000000);
    ASSERT_TRUE(json_object_object_get_ex(doc, "\377", &v));
    EXPECT_STREQ(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN), "{\"ej\":59999}");
    json_object_put(doc);
    EXPECT_EQ(Progress().status, 1);
}

// ---- The disk full during extraction ---------------------------------------

// The app folder a small file system, full either of bytes or of inodes
// with gigabytes free: either way the unpack ran out of space (5043).
struct Full_Case {
    const char *what;
    const char *options;  // of the app folder's tmpfs
    int filler_mb;        // taken before the install, given back after
    const char *freed;    // remount options that free the space, or null
};

void PrintTo(const Full_Case &c, std::ostream *os) { *os << c.what; }

class Disk_Full : public Faults, public ::testing::WithParamInterface<Full_Case> {};

TEST_P(Disk_Full, ExtractionEndsCleanAndInstallsOnceFreed)
{
    const Full_Case &c = GetParam();
    ASSERT_EQ(mount("tmpfs", kApp, "tmpfs", 0, c.options), 0);
    Make_Dirs(std::string(kApp) + "/etc/default");
    Make_Dirs(std::string(kApp) + "/containers");
    Prepare_Install();
    // The image downloads (about 3 MB) but its 4,000 files (about 20 MB in
    // pages) don't fit.
    const std::string filler = std::string(kApp) + "/filler";
    if (c.filler_mb > 0) {
        std::string block(1 << 20, 'f');
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < c.filler_mb; ++i)
            ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(fd);
    }
    ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
    std::string end = Wait_End();
    struct statvfs vfs;
    ASSERT_EQ(statvfs(kApp, &vfs), 0);
    const unsigned long long free_size = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    EXPECT_EQ(free_size > 4294967295ull, c.filler_mb == 0) << "the case does not test what it says";
    EXPECT_EQ(end, std::string(kHeader) + "{ \"success\": true, \"status\": \"error\", \"error_code\": 5043 }\n");
    EXPECT_TRUE(Exists(kCache)) << "the download, not the unpacking, failed";
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/box/rootfs"));
    Expect_Files_Parse("box");
    EXPECT_NE(Cgi("act=get-settings&name=box", cookie).out.find("\"success\": true"), std::string::npos);

    // The failure is stored before its installer ends: the next install
    // comes once it has (it was adopted here).
    const pid_t installer = Progress().pid;
    if (installer > 0) waitpid(installer, nullptr, 0);
    if (c.filler_mb > 0) {
        ASSERT_EQ(unlink(filler.c_str()), 0);
    }
    if (c.freed) {
        ASSERT_EQ(mount(nullptr, kApp, nullptr, MS_REMOUNT, c.freed), 0);
    }
    Expect_Install_Succeeds();
}

INSTANTIATE_TEST_SUITE_P(Faults, Disk_Full,
                         ::testing::Values(Full_Case{"Bytes", "size=40m,mode=0755", 26, nullptr},
                                           Full_Case{"Inodes", "size=8g,nr_inodes=3000,mode=0755", 0,
                                                     "size=8g,nr_inodes=100000"}),
                         [](const ::testing::TestParamInfo<Full_Case> &info) { return std::string(info.param.what); });

// ---- The disk full during the download ------------------------------------

// The app folder a file system with room for about half the image: the
// download gives its bytes back, so the failure and its reason are
// recorded, and everything works on (a stop with removal, the settings).
TEST_F(Faults, DownloadThatFillsTheDiskGivesItsBytesBack)
{
    server.reset(new Http_Server());
    Publish_Big_Image();
    const long image = File_Size(kImageDir + "/box.tar.xz");
    ASSERT_GT(image, 1 << 20);
    const std::string size = "size=" + std::to_string((256 * 1024 + image / 2) / 1024) + "k,mode=0755";
    ASSERT_EQ(mount("tmpfs", kApp, "tmpfs", 0, size.c_str()), 0);
    Make_Dirs(std::string(kApp) + "/etc/default");
    Make_Dirs(std::string(kApp) + "/containers");
    Write_Catalog({{"box", "Box", server->Url("/files/big/box.tar.xz"), "no"}});
    Make_Container_Folder("box");
    Write_Settings("box", "eth0", 0, 0, 0, 0);
    cookie = Login();
    struct statvfs empty;
    ASSERT_EQ(statvfs(kApp, &empty), 0);

    ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
    EXPECT_EQ(Wait_End(),
              std::string(kHeader) + "{ \"success\": true, \"status\": \"error\", \"error_code\": 5401 }\n");
    EXPECT_NE(Cgi("act=get-install-detail&name=box", cookie).out.find("no room left on the NAS for the image"),
              std::string::npos);
    EXPECT_EQ(List_Dir(std::string(kApp) + "/box"), std::vector<std::string>{});
    struct statvfs after;
    ASSERT_EQ(statvfs(kApp, &after), 0);
    EXPECT_GE(after.f_bfree + 16, empty.f_bfree) << "the partial image's blocks were not given back";
    EXPECT_EQ(Cgi("act=stop-install&name=box&remove=1", cookie, "POST").out, kOk);
    EXPECT_EQ(Cgi("act=set-settings&name=box&remote=1", cookie, "POST").out, kOk);
    Expect_Files_Parse("box");
}

// ---- A request killed mid-reply --------------------------------------------

TEST_F(Faults, KilledSetSettingsLeavesNoLockAndWholeFiles)
{
    Write_Catalog({{"box", "Box", "u", "no"}});
    pt::Run({"ip", "link", "add", "eth0-br", "type", "bridge"});
    pt::Run({"ip", "link", "set", "eth0-br", "up"});
    Make_Busybox_Container("box");
    Write_Settings("box", "eth0", 0, 0, 0, 0);
    Write_Share_Templates();
    Session session = New_Session();
    const std::string settings = std::string(kApp) + "/containers/box/container.conf";
    const std::string ip_reply = std::string(kHeader) + "{ \"ip\": \"10.172.5.2\", \"success\": true }\n";
    const uint32_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int killed = 0;
    for (int round = 0; round < 30; ++round) {
        const std::string before = Read_File(settings);
        const int v = round & 1;
        // A restart (shared folder changed, the container running) makes the
        // request long enough to be caught anywhere in it. One killed between
        // the stop and the start leaves it stopped: started again here.
        if (Settled_State("box") != "RUNNING") {
            ASSERT_EQ(Start_Container("box", 2), 0);
        }
        Request r = Spawn_Cgi("act=set-settings&name=box&remote=" + std::to_string(v) +
                                  "&share_folder=" + std::to_string(v) + "&autostart=" + std::to_string(v),
                              session);
        Sleep_Us(std::uniform_int_distribution<long>(0, 200000)(rng));
        const bool mid_way = Kill_Request(r);
        if (mid_way) ++killed;
        Reap_Adopted();
        SCOPED_TRACE("round " + std::to_string(round));
        // A request that ran to its end restarted the container.
        if (!mid_way) {
            EXPECT_TRUE(Running("box"));
        }
        // LXC's start forks without exec: a child of a request killed in
        // the start shares the lock until it closes what it inherited.
        int waited = 0;
        while (!Lock_Free("korvane_linux_lxc") && waited < 100) {
            Sleep_Us(50000);
            ++waited;
        }
        EXPECT_LT(waited, 100) << "the lock outlived the killed request";
        // The settings are the old ones or the new ones, whole.
        _T_SETTINGS_ *s = nullptr;
        ASSERT_EQ(Read_Container_Conf("box", &s), 0);
        bool is_new = s->vnc_remote == v && s->share_folder == v && s->auto_start == v;
        free(s);
        if (!is_new) {
            EXPECT_EQ(Read_File(settings), before);
        }
        EXPECT_TRUE(Conf_Parses(std::string(kApp) + "/containers/box/net"));
        EXPECT_TRUE(Conf_Parses(std::string(kApp) + "/containers/box/share"));
        if (HasFailure()) return;
    }
    printf("set-settings: %d of 30 requests killed mid-way\n", killed);
    EXPECT_GE(killed, 1) << "no request was caught in its work";
    // Whatever the kills left, the next request restarts the container on
    // its own network.
    if (Settled_State("box") != "RUNNING") {
        ASSERT_EQ(Start_Container("box", 2), 0);
    }
    const std::string cookie_now = Login();
    EXPECT_EQ(Cgi("act=set-settings&name=box&remote=1&share_folder=1", cookie_now).out, kOk);
    EXPECT_TRUE(Running("box"));
    EXPECT_EQ(Cgi("act=get-ip&name=box", cookie_now).out, ip_reply);
}

TEST_F(Faults, KilledInstallRequestLeavesNoLockBehind)
{
    Prepare_Install();
    Session session = New_Session();
    const uint32_t seed = Seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // How long a request runs up to its fork: one refused just after the
    // lock (an installer recorded alive) takes about as long.
    _T_PROGRESS_DATA_ alive{};
    ASSERT_EQ(Set_Install_Progress("box", &alive), 0);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_NE(Cgi("act=install&name=box", cookie).out.find("5008"), std::string::npos);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ASSERT_EQ(Clean_Install_Progress("box"), 0);
    const long span_us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
    int killed = 0, forked = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Request r = Spawn_Cgi("act=install&name=box", session);
        Sleep_Us(std::uniform_int_distribution<long>(0, span_us * 3 / 2)(rng));
        if (Kill_Request(r)) ++killed;
        // Either no installer came of it and the lock is free at once, or
        // one did and holds the lock until it ends.
        bool had_installer = false;
        for (int i = 0; !Lock_Free(kProgress.c_str()); ++i) {
            ASSERT_LT(i, 3000) << "the lock stays held";
            _T_PROGRESS_DATA_ rec = Progress();
            if (rec.status >= 0 && rec.status <= 3 && rec.pid > 0) had_installer = true;
            Reap_Adopted();
            usleep(50000);
        }
        if (had_installer) ++forked;
        Expect_Files_Parse("box");
        Stop_All_Container();
        Reap_Adopted();
        if (HasFailure()) return;
    }
    printf("install: %d of 12 requests killed, %d installers ran on\n", killed, forked);
}

}  // namespace
