// Images in an image server's layout (the tree at the archive's top, a meta
// archive beside it): unpacked confined as ours are, the meta's settings
// sifted to the harmless ones, its templates kept inside the tree, and the
// container booting unprivileged with its name.
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "failure_reason.h"
#include "fixtures_archive.h"
#include "harness.h"
#include "install_status.h"
#include "korvane_linux.h"
#include "session_store.h"

using fx::Item;
using fx::Kind;
using namespace pt;

namespace {

const std::string kName = "srv";
const std::string kFolder = std::string(kApp) + "/containers/" + kName;
const std::string kRootfs = kFolder + "/rootfs";
const std::string kImages = std::string(kApp) + "/" + kName;
const std::string kImage = kImages + "/" + kName + ".tar.xz";
const std::string kMeta = kImages + "/" + kName + ".meta.tar.xz";
const std::string kOutside = "/tmp/pellucor-test/outside";
const std::string kSecret = kOutside + "/secret";
const std::string kSecretText = "LXC_NAME stays as it is\n";

// A catalog section added from an image server.
std::string Server_Entry(const std::string &name, const std::string &url)
{
    return "[" + name + "]\nDisplay = Busybox 1\nDownload_Url = " + url +
           "\nSupport_HDMI = no\nImage_Server = images.example\nImage_Product = busybox:1:amd64:default\n"
           "Image_Build = 20250101_05:24\nImage_Size = 1\n";
}

// Our image's items with the tree at the top, named as servers name them:
// "./etc/x", or "etc/x" and "/etc/x" for every third.
std::vector<Item> At_Top(std::vector<Item> items)
{
    int n = 0;
    for (Item &item : items) {
        std::string rest = item.path.substr(item.path.find('/') + 1);
        const char *lead = ++n % 3 == 0 ? (n % 2 ? "/" : "") : "./";
        item.path = rest.empty() ? "./" : lead + rest;
    }
    return items;
}

// A meta archive of the given members (name, text).
void Write_Meta(const std::string &path, const std::vector<std::pair<std::string, std::string>> &members)
{
    std::vector<Item> items;
    for (const auto &m : members) items.push_back({Kind::File, m.first, m.second});
    fx::Write_Archive(path, items);
}

std::string Notes()
{
    const char *notes = nullptr;
    Get_Image_Notes(&notes);
    return notes ? notes : "";
}

// The settings the fragment holds, its comments left out.
std::string Fragment_Settings(const std::string &folder = kFolder)
{
    std::string text = Read_File(folder + "/image-config"), out;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text[at] != '#') out += text.substr(at, end - at) + "\n";
    }
    return out;
}

// What a running container's LXC holds for key.
std::string Running_Item(const std::string &name, const char *key)
{
    lxc_container *c = lxc_container_new(name.c_str(), (std::string(kApp) + "/containers").c_str());
    if (!c) return "";
    char *value = c->get_running_config_item(c, key);
    std::string out = value ? value : "";
    free(value);
    lxc_container_put(c);
    return out;
}

// POSTs an install of name to the CGI program, as the web server runs it,
// and gives its reply. Started by posix_spawn, which runs no code of this
// process in the child: a forked copy could find the allocator's lock held
// by the system log's thread, starting or taking a message.
std::string Post_Install(const std::string &name)
{
    char token[33], csrf[33];
    EXPECT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
    const std::string body = "act=install&name=" + name;
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                          "GATEWAY_INTERFACE=CGI/1.1",
                                          "REQUEST_METHOD=POST",
                                          std::string("HTTP_COOKIE=" SESSION_COOKIE_NAME "=") + token,
                                          std::string(SESSION_CSRF_HEADER_VAR "=") + csrf,
                                          "CONTENT_TYPE=application/x-www-form-urlencoded",
                                          "CONTENT_LENGTH=" + std::to_string(body.size()),
                                          "QUERY_STRING="};
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char program[] = "pellucor-cgi";
    char *argv[] = {program, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PELLUCOR_CGI_PATH, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(write(in[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(in[1]);
    const std::string reply = Read_To_End(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return reply;
}

class Server_Image : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_File(std::string(kApp) + "/etc/containers.conf",
                   Server_Entry(kName, "https://images.example/images/busybox/1/amd64/default/x/rootfs.tar.xz"));
        Make_Container_Folder(kName);
        Write_Settings(kName, "eth0", 0, 0, 0, 0);
        Make_Dirs(kImages);
        Make_Dirs(kOutside);
        Write_File(kSecret, kSecretText);
        fx::Write_Archive(kImage, At_Top(fx::Busybox_Rootfs()));
    }
    void TearDown() override { Stop_All_Container(); }

    // Started, confined as every container is: its root is its own block of
    // ids, its root filesystem nodev, its device rules deny-all.
    void Expect_Started_Confined()
    {
        ASSERT_EQ(Start_Container(kName.c_str(), 0), 0) << Get_Failure_Reason();
        EXPECT_EQ(In_Container(kName, "grep -Eq '^ *0 +1000000000 +65536' /proc/self/uid_map"), 0);
        EXPECT_EQ(In_Container(kName, "grep '^[^ ]* / ' /proc/mounts | grep -q nodev"), 0) << "root filesystem nodev";
        const std::string rules = Running_Item(kName, "lxc.cgroup2.devices.allow");
        EXPECT_NE(rules.find("c 1:3 rwm"), std::string::npos) << rules;
        EXPECT_EQ(rules.find("\na\n"), std::string::npos) << rules;
        EXPECT_NE(rules.rfind("a\n", 0), 0u) << rules;
        EXPECT_EQ(Running_Item(kName, "lxc.cgroup2.devices.deny"), "a\n");
        EXPECT_EQ(Read_File(kSecret), kSecretText) << "a file of the NAS changed";
    }
};

}  // namespace

// The tree at the top ("./x", "x", "/x" alike) lands in rootfs/, less what
// the meta excludes for unprivileged containers; the templates and
// /etc/hostname name the container; of the settings the architecture is
// taken and an include of a distribution config the NAS lacks is left out
// and told. The container boots with its name.
TEST_F(Server_Image, UnpacksAtTheTopAndBootsWithItsName)
{
    std::vector<Item> items = At_Top(fx::Busybox_Rootfs());
    std::vector<Item> more = {
        {Kind::File, "./etc/hosts", "127.0.0.1 localhost\n127.0.1.1 LXC_NAME\n"},
        {Kind::File, "./etc/hostname", "LXC_NAME\n"},
        {Kind::File, "./etc/motd", "LXC_NAME is not a template here\n"},
        {Kind::Dir, "./dev/shm"},
        {Kind::File, "./dev/shm/left-out", "x"},
        {Kind::File, "./etc/skip.d/a", "x"},
        {Kind::Hardlink, "./etc/linked", "./etc/skip.d/a"},
        {Kind::File, "./etc/skipped-not", "kept"},
        {Kind::Block, "./dev/sda", "", 0666, 0, 0, 1600000000, 0, makedev(8, 0)},
    };
    items.insert(items.end(), more.begin(), more.end());
    fx::Write_Archive(kImage, items);
    Write_Meta(kMeta, {{"config", "lxc.include = LXC_TEMPLATE_CONFIG/busybox.common.conf\nlxc.arch = i686\n"},
                       {"config-user",
                        "# for unprivileged containers\nlxc.include = LXC_TEMPLATE_CONFIG/busybox.common.conf\n"
                        "lxc.include = LXC_TEMPLATE_CONFIG/busybox.userns.conf\nlxc.arch = x86_64\n"},
                       {"templates", "/etc/hosts\n/etc/hostname\n/etc/not-there\n"},
                       {"excludes-user", "./dev/shm\netc/skip.*\n"},
                       {"metadata.yaml", "architecture: x86_64\n"},
                       {"create-message", "hello\n"},
                       {"expiry", "1900000000\n"}});

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0) << Get_Failure_Reason();
    EXPECT_TRUE(Exists(kRootfs + "/bin/busybox"));
    EXPECT_FALSE(Exists(kFolder + "/rootfs/rootfs")) << "the tree at the top is the root filesystem itself";
    EXPECT_EQ(Read_File(kRootfs + "/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 srv\n");
    EXPECT_EQ(Read_File(kRootfs + "/etc/hostname"), "srv\n");
    EXPECT_EQ(Read_File(kRootfs + "/etc/motd"), "LXC_NAME is not a template here\n");
    EXPECT_EQ(Lstat(kRootfs + "/etc/hosts").st_uid, kIdBase) << "the template keeps its owner";
    for (const char *gone : {"/dev/shm", "/etc/skip.d", "/etc/linked"}) EXPECT_FALSE(Exists(kRootfs + gone)) << gone;
    EXPECT_EQ(Read_File(kRootfs + "/etc/skipped-not"), "kept");
    EXPECT_EQ(Fragment_Settings(), "lxc.arch = x86_64\n") << "config-user, not config";
    const std::string notes = Notes();
    EXPECT_NE(notes.find("lxc.include = LXC_TEMPLATE_CONFIG/busybox.userns.conf: LXC's config "
                         "/usr/share/lxc/config/busybox.userns.conf is not installed on the NAS"),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("left out 4 entries of the image that its meta excludes"), std::string::npos) << notes;
    int devices = 0, no_space = 0;
    Get_Unpack_Findings(&devices, &no_space);
    EXPECT_EQ(devices, 1);
    EXPECT_FALSE(Exists(kRootfs + "/dev/sda"));

    Expect_Started_Confined();
    std::string name;
    EXPECT_EQ(In_Container(kName, "hostname", &name), 0);
    EXPECT_EQ(name, "srv\n");
}

// Names that would leave the tree are refused as for our own images, and
// links in the image resolve inside it: nothing lands beside the root
// filesystem or on the NAS.
TEST_F(Server_Image, EntriesNeverLeaveTheTree)
{
    struct Case {
        const char *what;
        std::vector<Item> items;
        bool installs;
    } cases[] = {
        {"dot-dot", {{Kind::File, "../escape", "x"}}, false},
        {"dot-dot inside", {{Kind::File, "./etc/../../escape", "x"}}, false},
        {"absolute dot-dot", {{Kind::File, "/../escape", "x"}}, false},
        {"through a link", {{Kind::Symlink, "./up", "/tmp"}, {Kind::File, "./up/pellucor-planted", "x"}}, true},
        {"hard link to the NAS", {{Kind::Hardlink, "./etc/secret", kSecret}}, false},
        {"the folder's own files", {{Kind::File, "../config", "lxc.hook.pre-start = /bin/true\n"}}, false},
    };
    const std::string config = Read_File(kFolder + "/config");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Item> items = At_Top(fx::Busybox_Rootfs());
        items.insert(items.end(), c.items.begin(), c.items.end());
        fx::Write_Archive(kImage, items);
        EXPECT_EQ(Install_Container(kImage.c_str(), kName.c_str()) == 0, c.installs) << Get_Failure_Reason();
        EXPECT_EQ(List_Dir(kOutside), std::vector<std::string>{"secret"});
        EXPECT_EQ(Read_File(kSecret), kSecretText);
        EXPECT_EQ(Lstat(kSecret).st_nlink, 1u);
        EXPECT_FALSE(Exists(kFolder + "/escape"));
        EXPECT_FALSE(Exists(std::string(kApp) + "/containers/escape"));
        EXPECT_EQ(Read_File(kFolder + "/config"), config);
        EXPECT_FALSE(Exists("/tmp/pellucor-planted"));
        if (c.installs) {
            EXPECT_TRUE(Exists(kRootfs + "/tmp/pellucor-planted")) << "the link resolved inside the tree";
        } else {
            EXPECT_FALSE(Exists(kRootfs));
        }
    }
}

// An include of a distribution config that LXC has on the NAS is taken and
// applied at start; whatever that file says of devices and the root
// filesystem, the start's own device rules and nodev win.
TEST_F(Server_Image, TakenIncludeIsAppliedAndTheStartsOwnSettingsWin)
{
    const std::string config = "/usr/share/lxc/config";
    const std::string copy = "/tmp/pellucor-test/lxc-config";
    pt::Run({"cp", "-a", config, copy});
    ASSERT_EQ(mount("tmpfs", config.c_str(), "tmpfs", 0, nullptr), 0);
    pt::Run({"cp", "-a", copy + "/.", config});
    // What LXC's own distribution configs do (an environment, device rules
    // of their own), and more than they do.
    Write_File(config + "/busybox.common.conf",
               "lxc.environment = FROM_DISTRIBUTION=yes\n"
               "lxc.cgroup2.devices.allow = a\nlxc.cgroup2.devices.deny =\nlxc.rootfs.options = dev\n");
    Write_Meta(kMeta, {{"config-user", "lxc.include = LXC_TEMPLATE_CONFIG/busybox.common.conf\nlxc.arch = amd64\n"}});

    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0) << Get_Failure_Reason();
    EXPECT_EQ(Fragment_Settings(), "lxc.include = " + config + "/busybox.common.conf\nlxc.arch = amd64\n");
    EXPECT_EQ(Notes(), "");
    Expect_Started_Confined();
    EXPECT_EQ(In_Container(kName, "tr '\\0' '\\n' < /proc/1/environ | grep -qx FROM_DISTRIBUTION=yes"), 0)
        << "the distribution's config was applied";
}

// Every setting off the allowlist is left out and told with its key and
// why; the installer logs each. The container starts with the usual id map
// and device rules, and no hook ran.
TEST_F(Server_Image, HostileSettingsAreRefusedAndLogged)
{
    const std::string ran = kOutside + "/hook-ran";
    struct Case {
        std::string line;
        const char *why;
    } cases[] = {
        {"lxc.hook.pre-start = /bin/touch " + ran, "hooks run programs on the NAS"},
        {"lxc.hook.start-host = /bin/touch " + ran, "hooks run programs on the NAS"},
        {"lxc.mount.entry = / mnt/nas none bind,create=dir 0 0", "mounts reach the NAS's files"},
        {"lxc.mount.auto = proc:rw sys:rw cgroup:rw", "mounts reach the NAS's files"},
        {"lxc.idmap = u 0 0 65536", "the app gives the container its ids"},
        {"lxc.include = /etc/passwd", "only LXC's own distribution configs are included"},
        {"lxc.include = LXC_TEMPLATE_CONFIG/../../../../etc/x.common.conf",
         "only LXC's own distribution configs are included"},
        {"lxc.include = LXC_TEMPLATE_CONFIG/common.conf.d", "only LXC's own distribution configs are included"},
        {"lxc.include = LXC_TEMPLATE_CONFIG/common.conf", "only LXC's own distribution configs are included"},
        {"lxc.include = /usr/share/lxc/config/sub/x.common.conf", "only LXC's own distribution configs are included"},
        {"lxc.cap.drop =", "capabilities are the app's to set"},
        {"lxc.apparmor.profile = unconfined", "it would loosen the container's confinement"},
        {"lxc.seccomp.profile =", "it would loosen the container's confinement"},
        {"lxc.cgroup2.devices.allow = a", "device and resource rules are the app's to set"},
        {"lxc.cgroup.devices.allow = b 8:* rwm", "device and resource rules are the app's to set"},
        {"lxc.rootfs.options = dev", "the app gives the container its root filesystem"},
        {"lxc.arch = x86_64 /bin/sh", "not an architecture LXC knows"},
        {"lxc.init.cmd = /bin/sh -c reboot", "the app takes no such setting from an image"},
        {"lxc.signal.halt = SIGKILL", "not a halt signal the app knows"},
        {"no setting here", "not a setting"},
    };
    std::string config = "lxc.arch = x86_64\n";
    for (const Case &c : cases) config += c.line + "\n";
    Write_Meta(kMeta, {{"config", config}});
    Write_File(std::string(kApp) + "/etc/containers.conf",
               Server_Entry(kName, "path:" + kImage) + "Sha256 = " + fx::Sha256_Hex(Read_File(kImage)) + "\n");
    Write_File(kImage + ".md5sum", fx::Md5_Hex(Read_File(kImage)) + "  " + kName + ".tar.xz\n");
    std::string logged, status;
    {
        System_Log log;
        ASSERT_EQ(Post_Install(kName), kOk);
        // Waited for in this process, for the same reason.
        for (time_t end = time(nullptr) + 90; time(nullptr) < end; usleep(100000)) {
            status = Progress_Member(kName, "status");
            if (status == std::to_string(INSTALL_FINISHED) || status == std::to_string(INSTALL_FAILED)) break;
        }
        logged = log.Take();
    }
    ASSERT_EQ(status, std::to_string(INSTALL_FINISHED)) << Read_File(std::string(kApp) + "/etc/download.json");

    EXPECT_EQ(Fragment_Settings(), "lxc.arch = x86_64\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = "install srv: meta config: left out " + c.line + ": " + c.why;
        size_t at = logged.find(line);
        ASSERT_NE(at, std::string::npos) << logged;
        size_t start = logged.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        EXPECT_EQ(atoi(logged.c_str() + start + 1) & 7, LOG_WARNING) << logged.substr(start, at - start);
    }
    EXPECT_FALSE(Exists(ran)) << "a hook ran";
    Stop_All_Container();
    Expect_Started_Confined();
    EXPECT_FALSE(Exists(ran)) << "a hook ran";
}

// A template never reaches beyond the tree: a link (at the file or on its
// way) is not followed, nor a "..", and only regular files of a bounded
// size are rewritten. /etc/hostname as a link is replaced by a file, never
// written through.
TEST_F(Server_Image, TemplatesStayInsideTheTree)
{
    std::vector<Item> items = At_Top(fx::Busybox_Rootfs());
    std::vector<Item> more = {
        // The NAS's own (the sandbox's /etc is an overlay of the test's).
        {Kind::Symlink, "./etc/hostname", "/etc/shadow"},
        {Kind::Symlink, "./etc/hosts", "../../../../../../.." + kSecret},
        {Kind::Symlink, "./etc/outside", kOutside},
        {Kind::File, "./etc/big", "LXC_NAME\n" + std::string(2 << 20, 'x')},
        {Kind::Fifo, "./etc/pipe"},
        {Kind::Dir, "./etc/issue"},
        {Kind::File, "./etc/fine", "LXC_NAME LXC_NAME\n"},
    };
    items.insert(items.end(), more.begin(), more.end());
    fx::Write_Archive(kImage, items);
    struct Case {
        const char *path, *why;
    } cases[] = {
        {"/etc/hostname", "a symbolic link, not followed"},
        {"/etc/hosts", "a symbolic link, not followed"},
        {"/etc/outside/secret", "its folder can't be opened inside the tree"},
        {"/../../../../../../../tmp/pellucor-test/outside/secret", "its folder can't be opened inside the tree"},
        {"/etc/big", "larger than 1 MiB"},
        {"/etc/pipe", "not a regular file"},
        {"/etc/issue", "not a regular file"},
        {"/etc/..", "it names no file"},
    };
    std::string templates = "/etc/fine\n";
    for (const Case &c : cases) templates += std::string(c.path) + "\n";
    Write_Meta(kMeta, {{"templates", templates}});

    const std::string shadow = Read_File("/etc/shadow");
    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0) << Get_Failure_Reason();
    EXPECT_EQ(Read_File(kSecret), kSecretText);
    EXPECT_EQ(Read_File("/etc/shadow"), shadow);
    EXPECT_TRUE(S_ISREG(Lstat(kRootfs + "/etc/hostname").st_mode));
    EXPECT_EQ(Read_File(kRootfs + "/etc/hostname"), "srv\n");
    EXPECT_EQ(Lstat(kRootfs + "/etc/hostname").st_uid, kIdBase);
    EXPECT_EQ(Read_File(kRootfs + "/etc/fine"), "srv srv\n");
    EXPECT_EQ(Read_File(kRootfs + "/etc/big").compare(0, 9, "LXC_NAME\n"), 0);
    const std::string notes = Notes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_NE(notes.find(std::string("template ") + c.path + " left alone: " + c.why), std::string::npos) << notes;
    }
    Expect_Started_Confined();
}

// A meta that can't be read within its bounds is left out whole and told;
// the container installs and starts with the app's settings alone.
TEST_F(Server_Image, UnreadableMetaIsLeftOutWhole)
{
    std::vector<Item> many;
    for (int i = 0; i < 80; ++i) many.push_back({Kind::File, "m" + std::to_string(i), "x"});
    const std::string dir = "/tmp/pellucor-test/metas";
    Make_Dirs(dir);
    fx::Write_Archive(dir + "/many.tar.xz", many);
    fx::Write_Archive(dir + "/big-member.tar.xz", {{Kind::File, "config", std::string(300 << 10, '#')}});
    fx::Write_Archive(dir + "/bomb.tar.xz", {{Kind::File, "filler", std::string(8 << 20, '\0')}});
    fx::Write_Archive(dir + "/gzip.tar.gz", {{Kind::File, "config", "lxc.arch = x86_64\n"}}, fx::Pack::Gzip);
    std::string lines;
    for (int i = 0; i < 257; ++i) lines += "/etc/f" + std::to_string(i) + "\n";
    fx::Write_Archive(dir + "/many-templates.tar.xz", {{Kind::File, "templates", lines.substr(0, 65 * 9)}});
    fx::Write_Archive(dir + "/many-excludes.tar.xz", {{Kind::File, "excludes-user", lines}});
    Write_File(dir + "/huge", std::string(2 << 20, 'x'));
    Write_File(dir + "/text", "lxc.arch = x86_64\n");
    // An xz that is no tar.
    Write_File(dir + "/plain", "lxc.arch = x86_64\n");
    pt::Run({"xz", "-k", dir + "/plain"});
    struct Case {
        std::string file, why;
    } cases[] = {
        {dir + "/text", "the meta is not an xz archive"},
        {dir + "/gzip.tar.gz", "the meta is not an xz archive"},
        {dir + "/plain.xz", "the meta is no tar archive"},
        {dir + "/huge", "is too big for an image's meta"},
        {dir + "/many.tar.xz", "the meta has more than 64 members"},
        {dir + "/big-member.tar.xz", "the meta's config is too big"},
        {dir + "/bomb.tar.xz", "the meta decodes to more than 4 MiB"},
        {dir + "/many-templates.tar.xz", "the meta's templates names more than 64 paths"},
        {dir + "/many-excludes.tar.xz", "the meta's excludes-user names more than 256 paths"},
        {"", "can't open " + kMeta + ": No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        unlink(kMeta.c_str());
        if (!c.file.empty()) pt::Run({"cp", c.file, kMeta});
        ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0) << Get_Failure_Reason();
        EXPECT_EQ(Fragment_Settings(), "");
        const std::string notes = Notes();
        EXPECT_EQ(notes.rfind("the image's meta is left out whole: ", 0), 0u) << notes;
        EXPECT_NE(notes.find(c.why), std::string::npos) << notes;
        EXPECT_EQ(Read_File(kRootfs + "/etc/hostname"), "srv\n");
    }
    Expect_Started_Confined();
}

// Our own images keep their layout: only "rootfs/" is the tree, and
// settings an earlier server image left in the folder go with it.
TEST_F(Server_Image, OwnImageKeepsItsLayoutAndDropsServerSettings)
{
    Write_File(kFolder + "/image-config", "lxc.arch = i686\n");
    Write_Catalog({{kName, "Own", "https://example.invalid/srv.tar.xz", "no"}});
    std::vector<Item> items = fx::Busybox_Rootfs();
    items.push_back({Kind::File, "etc/beside-rootfs", "x"});
    fx::Write_Archive(kImage, items);
    ASSERT_EQ(Install_Container(kImage.c_str(), kName.c_str()), 0) << Get_Failure_Reason();
    EXPECT_TRUE(Exists(kRootfs + "/bin/busybox"));
    EXPECT_FALSE(Exists(kRootfs + "/etc/beside-rootfs"));
    EXPECT_FALSE(Exists(kFolder + "/image-config"));
    EXPECT_EQ(Notes(), "");
}

// The Debian image, re-packed as an image server packs it (tree at the top,
// a meta with the distribution's settings and templates), installed, booted
// unprivileged with systemd, named, addressed by DHCP and resolving names
// through the NAT network's name server. Needs the image:
//   PELLUCOR_DEBIAN_IMAGE=/var/cache/pellucor-test/debian.tar.xz
TEST_F(Server_Image, DebianInServerLayoutBootsWithAddressAndNames)
{
    const char *debian = getenv("PELLUCOR_DEBIAN_IMAGE");
    if (!debian || !*debian) GTEST_SKIP() << "PELLUCOR_DEBIAN_IMAGE names no image";
    const std::string name = "debian-bookworm";
    const std::string folder = std::string(kApp) + "/containers/" + name;
    const std::string images = std::string(kApp) + "/" + name;
    const std::string image = images + "/" + name + ".tar.xz";
    ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
    Write_File("/tmp/pellucor-test/hosts", "127.0.0.1 localhost\n10.9.8.7 nas-test-name\n");
    ASSERT_EQ(mount("/tmp/pellucor-test/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    Write_File(std::string(kApp) + "/etc/containers.conf",
               Server_Entry(name, "https://images.example/x/rootfs.tar.xz"));
    Write_Settings(name, "eth0", 0, 0, 0, 0);
    Write_Share_Templates();
    Write_File(folder + "/config", "lxc.include = /usr/share/lxc/config/common.conf\nlxc.uts.name = " + name +
                                       "\nlxc.arch = x86_64\nlxc.rootfs.path = dir:" + folder +
                                       "/rootfs\nlxc.init.cmd = /sbin/init\nlxc.signal.halt = SIGRTMIN+3\n"
                                       "lxc.autodev = 1\nlxc.apparmor.profile = unconfined\n"
                                       "lxc.net.0.type = veth\nlxc.net.0.name = eth0\nlxc.net.0.flags = up\n"
                                       "lxc.net.0.hwaddr = 00:16:3e:5e:00:12\nlxc.include = " +
                                       folder + "/net\nlxc.include = " + folder + "/share\n");
    Write_File(folder + "/net", "");
    Write_File(folder + "/share", "");
    // Re-packed without a shell: ours unpacked, its rootfs/ packed from its top.
    const std::string work = "/tmp/pellucor-test/debian";
    Make_Dirs(work);
    Make_Dirs(images);
    pt::Run({"tar", "-C", work, "--numeric-owner", "-xJf", debian});
    Write_File(work + "/rootfs/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 LXC_NAME\n");
    Write_File(work + "/rootfs/etc/hostname", "LXC_NAME\n");
    setenv("XZ_OPT", "-1 -T0", 1);  // this test's own process: its xz children only
    pt::Run({"tar", "-C", work + "/rootfs", "--numeric-owner", "-cJf", image, "."});
    pt::Run({"rm", "-rf", work});
    Write_Meta(images + "/" + name + ".meta.tar.xz",
               {{"config", "lxc.include = LXC_TEMPLATE_CONFIG/debian.common.conf\nlxc.arch = x86_64\n"},
                {"config-user",
                 "lxc.include = LXC_TEMPLATE_CONFIG/debian.common.conf\n"
                 "lxc.include = LXC_TEMPLATE_CONFIG/debian.userns.conf\nlxc.arch = x86_64\n"},
                {"templates", "/etc/hostname\n/etc/hosts\n"},
                {"excludes-user", ""}});

    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(Install_Container(image.c_str(), name.c_str()), 0) << Get_Failure_Reason();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("unpack of the server layout %.2f s\n", double(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    EXPECT_EQ(Read_File(folder + "/rootfs/etc/hostname"), name + "\n");
    ASSERT_EQ(Start_Container(name.c_str(), 0), 0) << Get_Failure_Reason();
    auto in = [&](const std::string &script, std::string *out = nullptr) { return In_Container(name, script, out); };
    auto eventually = [&](const std::string &script, int seconds, std::string *out = nullptr) {
        for (time_t end = time(nullptr) + seconds; time(nullptr) < end; usleep(250000))
            if (in(script, out) == 0) return true;
        return false;
    };
    std::string said;
    EXPECT_TRUE(eventually("systemctl is-system-running | grep -Eqx 'running|degraded'", 90, &said)) << said;
    EXPECT_EQ(in("grep -Eq '^ *0 +1000000000 +65536' /proc/self/uid_map"), 0) << "root is nobody on the NAS";
    EXPECT_EQ(in("[ \"$(hostname)\" = debian-bookworm ] && getent hosts debian-bookworm | grep -q 127.0.1.1"), 0);
    EXPECT_TRUE(eventually("ip -4 -o addr show eth0 | grep -q 'inet 10\\.172\\.5\\.'", 60, &said)) << said;
    EXPECT_TRUE(eventually("grep -qx 'nameserver 10.172.5.1' /etc/resolv.conf", 30, &said)) << said;
    EXPECT_TRUE(eventually("getent hosts nas-test-name | grep -q 10.9.8.7", 30, &said)) << said;
}
