// What the request path's speed work must keep: the platform's own SHA-256
// (sessions and lock names), services loaded only by the requests that use
// them, and the running state of the catalog list unchanged now that only
// containers with a live monitor are asked.
#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "http_transfer.h"
#include "korvane_linux.h"
#include "md5_check.h"
#include "nas_net.h"
#include "result_codes.h"
#include "session_store.h"
#include "sha256.h"

using namespace pt;

namespace {

std::string Hex(const unsigned char *p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {kHex[p[i] >> 4], kHex[p[i] & 15]};
    return out;
}

std::string Sha256_Hex(const std::string &data)
{
    unsigned char md[32];
    Sha256(data.data(), data.size(), md);
    return Hex(md, sizeof md);
}

std::string Maps() { return Read_File("/proc/self/maps"); }

// Runs the real pellucor-cgi for query with LD_DEBUG=files, which names on
// standard error every library the process loads, at start or later.
std::string Libraries_Loaded_By(const std::string &query, const std::string &cookie, const std::string &csrf)
{
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = Start_Cgi(query, cookie, csrf, -1, err[1], {{"LD_DEBUG", "files"}});
    close(err[1]);
    std::string text = Read_To_End(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

// Whether LD_DEBUG=files named a library whose file name starts with lib,
// loaded by name ("file=libx.so.1") or by path ("file=/some/folder/libx.so").
bool Loaded(const std::string &debug, const std::string &lib)
{
    for (size_t at = debug.find("file="); at != std::string::npos; at = debug.find("file=", at + 1)) {
        size_t start = at + 5, end = debug.find_first_of(" \n", start);
        std::string path = debug.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t slash = path.rfind('/');
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, lib.size(), lib) == 0) return true;
    }
    return false;
}

}  // namespace

TEST(Sha256, KnownAnswersAndEveryPaddingLength)
{
    const struct {
        std::string message, digest;
    } kCases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
         "klmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : kCases) EXPECT_EQ(Sha256_Hex(c.message), c.digest) << c.message.size() << " bytes";

    // Lengths 0 to 299 cross every place where the padding moves to a second
    // block; the digest of all their digests was taken with another
    // implementation (Python's hashlib).
    std::string all;
    for (size_t n = 0; n < 300; ++n) {
        std::string m(n, '\0');
        for (size_t j = 0; j < n; ++j) m[j] = static_cast<char>((n * 7 + j) % 251);
        unsigned char md[32];
        Sha256(m.data(), m.size(), md);
        all.append(reinterpret_cast<const char *>(md), sizeof md);
    }
    EXPECT_EQ(Sha256_Hex(all), "1f0a8c99baa3eb5645821c093a48079b80409ca3f52f13dfe94bb008521f7546");
}

class Request_Path : public Sandboxed {};

// The frequent requests load no service library and none of the heavy
// libraries behind them: nothing of the unpacker, and liblxc only for what
// asks LXC (the list asks which monitors are up; a stop of a container
// without a monitor is answered without it).
TEST_F(Request_Path, FrequentRequestsLoadNoService)
{
    Write_Catalog({{"box", "Box", "http://127.0.0.1/box.tar.xz", "yes"}});
    Write_Settings("box");
    Write_File(std::string(kApp) + "/etc/download.json", "{ \"box\": { \"status\": 3, \"pid\": 1 } }\n");
    char token[33], csrf[33];
    ASSERT_EQ(Session_Create_With_Csrf("admin", "pellucor", 600, token, csrf), 0);
    const std::string cookie = std::string(SESSION_COOKIE_NAME "=") + token;
    const char *const kNever[] = {"libnas_http", "libnas_md5", "libnas_net",  "libcurl",           "libcrypto",
                                  "libssl",      "libnl-",     "libnftables", "libkorvane_unpack", "libarchive",
                                  "liblzma",     "libxml2",    "libicu"};
    const struct {
        const char *query;
        bool lxc;  // loads liblxc
    } kCases[] = {
        {"act=list-containers", true},
        {"act=get-settings&name=box", false},
        {"act=get-progress&name=box", false},
        {"act=stop-container&name=box", false},
    };
    for (const auto &c : kCases) {
        std::string loaded = Libraries_Loaded_By(c.query, cookie, csrf);
        ASSERT_TRUE(Loaded(loaded, "libnas_platform.so")) << "LD_DEBUG said nothing:\n" << loaded;
        for (const char *lib : kNever) EXPECT_FALSE(Loaded(loaded, lib)) << c.query << " loaded " << lib;
        EXPECT_EQ(Loaded(loaded, "liblxc"), c.lxc) << c.query;
    }
}

// A start whose network is in force already only reads: what changes
// links, addresses and rules is not loaded.
TEST_F(Request_Path, StartWithTheNetworkInPlaceWritesNoRules)
{
    Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
    Make_Nas_Interface("eth0", false);
    Write_Catalog({{"box", "Box", "u", "no"}});
    Make_Busybox_Container("box");
    Write_Settings("box");
    char token[33], csrf[33];
    ASSERT_EQ(Session_Create_With_Csrf("admin", "pellucor", 600, token, csrf), 0);
    const std::string cookie = std::string(SESSION_COOKIE_NAME "=") + token;
    for (bool first : {true, false}) {
        std::string loaded = Libraries_Loaded_By("act=start-container&name=box", cookie, csrf);
        EXPECT_TRUE(Running("box"));
        for (const char *changer : {"libnas_netset.so", "libnl-route", "libnftables"})
            EXPECT_EQ(Loaded(loaded, changer), first) << changer;
        Stop_All_Container();
    }
}

// Each service comes in with its first use, and works.
TEST_F(Request_Path, ServicesLoadOnFirstUse)
{
    const struct {
        const char *library, *behind;
    } kServices[] = {{"libnas_md5.so", "libcrypto"},
                     {"libnas_http.so", "libcurl"},
                     {"libnas_net.so", "libmnl"},
                     {"libkorvane_unpack.so", "libarchive"}};
    for (const auto &s : kServices) {
        EXPECT_EQ(Maps().find(s.library), std::string::npos) << s.library;
        EXPECT_EQ(Maps().find(s.behind), std::string::npos) << s.behind;
    }

    Write_File("/tmp/pellucor-test/empty", "");
    EXPECT_EQ(Check_File_MD5sum("/tmp/pellucor-test/empty", "d41d8cd98f00b204e9800998ecf8427e  empty\n"), 0);
    EXPECT_EQ(Check_File_MD5sum("/tmp/pellucor-test/empty", "d41d8cd98f00b204e9800998ecf8427f"), -EBADMSG);
    EXPECT_NE(Maps().find("libnas_md5.so"), std::string::npos);
    EXPECT_EQ(Maps().find("libcurl"), std::string::npos);

    Make_Dirs(Http_Server::kRoot);
    Write_File(std::string(Http_Server::kRoot) + "/hello", "hello\n");
    Http_Server server;
    ASSERT_GT(server.Port(), 0);
    O_CURL transfer(server.Url("/files/hello").c_str());
    transfer.Set_Write_Callback_Download("/tmp/pellucor-test/hello", 0);
    ASSERT_EQ(transfer.Perform(), 0) << transfer.Get_Error_Text();
    EXPECT_EQ(transfer.Get_Response_Code(), 200);
    EXPECT_EQ(Read_File("/tmp/pellucor-test/hello"), "hello\n");
    EXPECT_NE(Maps().find("libcurl"), std::string::npos);
    EXPECT_EQ(Maps().find("libnas_net.so"), std::string::npos);

    // Reading the network's state loads the service, not what changes it.
    _T_NAT_INFO_ nat{};
    EXPECT_EQ(Get_Nat(&nat), 0);
    EXPECT_EQ(nat.enable, 0);
    EXPECT_NE(Maps().find("libnas_net.so"), std::string::npos);
    for (const char *changer : {"libnas_netset.so", "libnl-route", "libnftables"})
        EXPECT_EQ(Maps().find(changer), std::string::npos) << changer;
    Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
    Make_Nas_Interface("eth0", false);
    EXPECT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    for (const char *changer : {"libnas_netset.so", "libnl-route", "libnftables"})
        EXPECT_NE(Maps().find(changer), std::string::npos) << changer;

    // Asking what an unpack met before any unpack loads nothing.
    int skipped = -1;
    const char *reason = nullptr;
    EXPECT_EQ(Get_Unpack_Report(&skipped, &reason), 0);
    EXPECT_EQ(skipped, 0);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(Maps().find("libarchive"), std::string::npos);
    Write_Settings("box");
    Write_File("/tmp/pellucor-test/junk", "not an archive\n");
    EXPECT_EQ(Install_Container("/tmp/pellucor-test/junk", "box"), UNPACK_NOT_AN_ARCHIVE);
    EXPECT_NE(Maps().find("libkorvane_unpack.so"), std::string::npos);
    EXPECT_NE(Maps().find("libarchive"), std::string::npos);
    EXPECT_EQ(Get_Unpack_Report(nullptr, &reason), 0);
    EXPECT_NE(std::string(reason), "");
}

// The catalog list asks only containers with a live monitor; the running
// state must still be liblxc's own, also for a name so long that liblxc
// hashes its command socket's name.
TEST_F(Request_Path, RunningStateIsLiblxcsOwn)
{
    const std::string long_name(63, 'l');
    Make_Nas_Interface("eth0", true);
    Write_Catalog({{"short", "S", "u", "no"},
                   {long_name, "L", "u", "no"},
                   {"stopped", "T", "u", "no"},
                   {"undefined", "U", "u", "no"}});
    Make_Busybox_Container("short", "eth0-br", "10.172.5.2/24");
    Make_Busybox_Container(long_name, "eth0-br", "10.172.5.3/24");
    Make_Busybox_Container("stopped", "eth0-br", "10.172.5.4/24");

    auto states = [] {
        std::vector<std::pair<int, int>> out;  // (listed, liblxc's is_running)
        _T_SIMPLE_INFO_ *list = nullptr;
        EXPECT_EQ(Get_Containers_List(&list), 0);
        while (list) {
            lxc_container *c = lxc_container_new(list->name, (std::string(kApp) + "/containers").c_str());
            int running = c && c->is_defined(c) && c->is_running(c) ? 1 : 0;
            if (c) lxc_container_put(c);
            out.emplace_back(list->running, running);
            _T_SIMPLE_INFO_ *next = list->next;
            free(list);
            list = next;
        }
        return out;
    };
    using States = std::vector<std::pair<int, int>>;
    EXPECT_EQ(states(), (States{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));

    std::vector<lxc_container *> started;
    for (const std::string &name : {std::string("short"), long_name}) {
        lxc_container *c = nullptr;
        ASSERT_EQ(Get_Container(name.c_str(), &c), 0) << name;
        ASSERT_TRUE(c->start(c, 0, nullptr)) << name;
        ASSERT_TRUE(c->wait(c, "RUNNING", 10)) << name;
        started.push_back(c);
    }
    EXPECT_EQ(states(), (States{{1, 1}, {1, 1}, {0, 0}, {0, 0}}));

    for (lxc_container *c : started) {
        EXPECT_TRUE(c->stop(c));
        lxc_container_put(c);
    }
    EXPECT_EQ(states(), (States{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
}
