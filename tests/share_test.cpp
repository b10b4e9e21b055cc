// The NAS's shared folder in a running container: its root and the members
// of its group "users" make, change and delete files there, which the NAS
// sees as the app's account "pellucor-share" (or the container user's own
// id of its block) with the account's group, changeable by NAS users of
// that group; nothing made there is a set-id file or a device of the NAS.
#include <fcntl.h>
#include <grp.h>
#include <lxc/lxccontainer.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "failure_reason.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kShare = std::string(kApp) + "/share";

struct Ids {
    uid_t uid;
    gid_t gid;
};

Ids Share_Account()
{
    passwd *pw = getpwnam("pellucor-share");
    EXPECT_NE(pw, nullptr);
    return pw ? Ids{pw->pw_uid, pw->pw_gid} : Ids{0, 0};
}

// sh -c script inside as uid:gid with the extra groups (container ids).
int In_Container_As(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::string &script)
{
    lxc_container *c = lxc_container_new("a", (std::string(kApp) + "/containers").c_str());
    if (!c) return -1;
    lxc_attach_options_t opts = LXC_ATTACH_OPTIONS_DEFAULT;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    opts.stdout_fd = null;
    opts.stderr_fd = null;
    opts.uid = uid;
    opts.gid = gid;
    opts.attach_flags |= LXC_ATTACH_SETGROUPS;
    opts.groups.size = static_cast<int>(groups.size());
    opts.groups.list = groups.data();
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int status = c->attach_run_wait(c, &opts, argv[0], argv);
    close(null);
    lxc_container_put(c);
    return status;
}

// work() run on the NAS by a user with these ids and groups: 0 when it
// gave true.
int As_Nas_User(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<bool()> &work)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(2);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool Append(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

bool Create(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

class Share : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"a", "A", "u", "no"}});
        Make_Busybox_Container("a", "eth0-br", "10.172.5.2/24");
        Write_Settings("a", "eth0", 0, 0, 0, 1);
        // As the install step leaves it: root's, 0755.
        ASSERT_EQ(chmod(kShare.c_str(), 0755), 0);
        account_ = Share_Account();
    }
    void TearDown() override { Stop_All_Container(); }
    Ids account_{};
};

}  // namespace

// Who makes, changes and deletes what, in turn; after each step the NAS
// side is looked at. NAS user 5000 is in the account's group, 5001 is not.
TEST_F(Share, ContainerAndNasUsersShareTheFolder)
{
    ASSERT_EQ(Start_Container("a", 0), 0) << Get_Failure_Reason();
    const uid_t kUser = 1000, kStranger = 1001;
    const gid_t kUsers = 100;

    struct Step {
        const char *what;
        std::function<int()> run;
        bool allowed;
    } steps[] = {
        {"root makes a file and a folder",
         [] { return In_Container("a", "echo one > /mnt/share/f && mkdir /mnt/share/d && echo x > /mnt/share/d/g"); },
         true},
        {"root changes and renames",
         [] { return In_Container("a", "echo two >> /mnt/share/f && mv /mnt/share/d/g /mnt/share/d/h"); }, true},
        {"a member of users writes",
         [&] {
             return In_Container_As(kUser, kUser, {kUsers}, "echo u > /mnt/share/d/u && echo more >> /mnt/share/f");
         },
         true},
        {"a user outside users reads",
         [&] { return In_Container_As(kStranger, kStranger, {}, "grep -qx one /mnt/share/f"); }, true},
        {"a user outside users writes",
         [&] { return In_Container_As(kStranger, kStranger, {}, "echo no > /mnt/share/s"); }, false},
        {"a NAS user of the group changes the container's files",
         [&] {
             return As_Nas_User(5000, 5000, {account_.gid}, [] {
                 return Append(kShare + "/f", "nas\n") && Append(kShare + "/d/u", "nas\n") &&
                        Create(kShare + "/d/n", "by nas\n");
             });
         },
         true},
        {"a NAS user outside the group changes them",
         [&] { return As_Nas_User(5001, 5001, {}, [] { return Append(kShare + "/f", "x\n"); }); }, false},
        {"root changes the NAS user's file", [] { return In_Container("a", "echo root >> /mnt/share/d/n"); }, true},
        {"root deletes what everybody made",
         [] { return In_Container("a", "rm /mnt/share/d/h /mnt/share/d/u /mnt/share/d/n && rmdir /mnt/share/d"); },
         true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.allowed) {
            EXPECT_EQ(s.run(), 0);
        } else {
            EXPECT_NE(s.run(), 0);
        }
        if (std::string(s.what) == "a NAS user of the group changes the container's files") {
            struct Owner {
                const char *path;
                uid_t uid;
                mode_t type;
            } owners[] = {
                {"/f", account_.uid, S_IFREG},      {"/d", account_.uid, S_IFDIR}, {"/d/h", account_.uid, S_IFREG},
                {"/d/u", kIdBase + kUser, S_IFREG}, {"/d/n", 5000, S_IFREG},
            };
            for (const Owner &o : owners) {
                SCOPED_TRACE(o.path);
                struct stat st = Lstat(kShare + o.path);
                EXPECT_EQ(st.st_uid, o.uid);
                EXPECT_EQ(st.st_gid, account_.gid) << "the account's group";
                EXPECT_EQ(st.st_mode & S_IFMT, o.type);
                EXPECT_EQ(st.st_mode & 0060, 0060u) << "the group changes it";
            }
            EXPECT_EQ(Read_File(kShare + "/f"), "one\ntwo\nmore\nnas\n");
        }
    }
    EXPECT_EQ(List_Dir(kShare), std::vector<std::string>{"f"});
    // The folder: root's on the NAS, the account's group, setgid; the
    // container can't take it over.
    struct stat top = Lstat(kShare);
    EXPECT_EQ(top.st_uid, 0u);
    EXPECT_EQ(top.st_gid, account_.gid);
    EXPECT_EQ(top.st_mode & 07777, 02775u);
    EXPECT_NE(In_Container("a", "chmod 0777 /mnt/share"), 0);
    EXPECT_NE(In_Container("a", "chown 0:0 /mnt/share"), 0);
}

// Set-id files and device nodes made there give nothing on the NAS: the
// owner is the app's account or a container id, never the NAS's root, and
// both views of the folder are nosuid,nodev.
TEST_F(Share, SetIdAndDeviceNodesGiveNothing)
{
    Write_File(kShare + "/owners-file", "mine", 0644);
    ASSERT_EQ(Start_Container("a", 0), 0) << Get_Failure_Reason();

    EXPECT_EQ(In_Container("a", "grep -qx mine /mnt/share/owners-file"), 0);
    EXPECT_EQ(In_Container("a",
                           "cp /bin/busybox /mnt/share/busybox && chown 0:0 /mnt/share/busybox && "
                           "chmod 6755 /mnt/share/busybox"),
              0);
    EXPECT_EQ(In_Container_As(1000, 1000, {100}, "cp /bin/busybox /mnt/share/ushell && chmod 6755 /mnt/share/ushell"),
              0);
    // A real device can't be made; a whiteout (0:0) can, and opens as nothing.
    struct Node {
        const char *kind;
        bool made;
    } nodes[] = {{"c 1 1", false}, {"b 7 0", false}, {"c 0 0", true}};
    for (const Node &n : nodes) {
        SCOPED_TRACE(n.kind);
        std::string made = std::string("mknod /mnt/share/node ") + n.kind;
        EXPECT_EQ(In_Container("a", made) == 0, n.made);
        if (n.made) {
            EXPECT_LT(open((kShare + "/node").c_str(), O_RDWR | O_CLOEXEC), 0);
            EXPECT_EQ(unlink((kShare + "/node").c_str()), 0);
        }
        EXPECT_FALSE(Exists(kShare + "/node"));
    }
    EXPECT_NE(In_Container("a", "chown 1000000000 /mnt/share/busybox"), 0) << "no id outside the container";
    EXPECT_EQ(In_Container("a", "grep ' /mnt/share ' /proc/mounts | grep nosuid | grep -q nodev"), 0);

    struct statvfs vfs {};
    ASSERT_EQ(statvfs(kShare.c_str(), &vfs), 0);
    EXPECT_NE(vfs.f_flag & ST_NOSUID, 0u);
    EXPECT_NE(vfs.f_flag & ST_NODEV, 0u);
    struct Made {
        const char *path;
        uid_t uid;
    } made[] = {{"/busybox", account_.uid}, {"/ushell", kIdBase + 1000}};
    for (const Made &m : made) {
        SCOPED_TRACE(m.path);
        struct stat st = Lstat(kShare + m.path);
        EXPECT_EQ(st.st_uid, m.uid) << "no NAS account";
        EXPECT_NE(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, account_.gid);
    }
    // Run on the NAS by a user, the set-id file stays the user's.
    std::string out =
        Capture({"setpriv", "--reuid=5000", "--regid=5000", "--clear-groups", kShare + "/busybox", "id", "-u"});
    EXPECT_EQ(out, "5000\n");
}

// Nothing to share: no views are left mounted, the folder is left as it is.
TEST_F(Share, OffLeavesTheFolderAlone)
{
    Write_Settings("a", "eth0", 0, 0, 0, 1);
    ASSERT_EQ(Start_Container("a", 0), 0) << Get_Failure_Reason();
    // Bound in; nothing of it stays in the container folder.
    EXPECT_EQ(In_Container("a", "test -d /mnt/share"), 0);
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/a/.share"));
    Stop_All_Container();
    Write_Settings("a", "eth0", 0, 0, 0, 0);
    ASSERT_EQ(chown(kShare.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(kShare.c_str(), 0755), 0);
    ASSERT_EQ(Start_Container("a", 0), 0) << Get_Failure_Reason();
    EXPECT_NE(In_Container("a", "grep -q ' /mnt/share ' /proc/mounts"), 0);
    EXPECT_EQ(Lstat(kShare).st_gid, 0u);
}

// Without the app's account the start fails and says why.
TEST_F(Share, StartWithoutTheAccountSaysWhy)
{
    std::string passwd = Read_File("/etc/passwd");
    size_t at = passwd.find("\npellucor-share:");
    ASSERT_NE(at, std::string::npos);
    passwd.erase(at + 1, passwd.find('\n', at + 1) - at);
    Write_File("/etc/passwd", passwd);
    ASSERT_EQ(getpwnam("pellucor-share"), nullptr);
    EXPECT_EQ(Start_Container("a", 0), -19);
    EXPECT_NE(std::string(Get_Failure_Reason()).find("no usable account pellucor-share"), std::string::npos)
        << Get_Failure_Reason();
    EXPECT_FALSE(Running("a"));
}

// The page's words for the share come from get-share: the NAS folder of the
// share template, where it appears inside and the account of what is made.
TEST_F(Share, GetShareTellsTheFolderAndWhereItAppears)
{
    std::string cookie = Login();
    EXPECT_EQ(Cgi("act=get-share", cookie).out,
              std::string(kHeader) + "{ \"success\": true, \"folder\": \"" + kShare +
                  "\", \"inside\": \"/mnt/share\", \"account\": \"pellucor-share\" }\n");
    Write_File(std::string(kApp) + "/etc/default/share-enable", "# nothing shared\n");
    EXPECT_EQ(Cgi("act=get-share", cookie).out, std::string(kHeader) + "{ \"success\": true }\n");
    unlink((std::string(kApp) + "/etc/default/share-enable").c_str());
    EXPECT_EQ(Cgi("act=get-share", cookie).out, std::string(kHeader) + Err(5006, "read conf fail", false));
}
