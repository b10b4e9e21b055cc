// The unpacking thread's confinement: the tree is its whole world, it loads
// and runs no code, and the rest of the process keeps its own root.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness.h"
#include "install/unpack_jail.h"

namespace {

const std::string kTree = "/tmp/pellucor-test/jail";

class Unpack_Jail : public Sandboxed {};

TEST_F(Unpack_Jail, TheThreadSeesOnlyTheTreeAndRunsNoCodeFromIt)
{
    pt::Make_Dirs(kTree + "/etc");
    pt::Make_Dirs(kTree + "/lib");
    pt::Write_File(kTree + "/etc/marker", "inside");
    // A real library at a path of the tree, as an image could place one.
    Dl_info lib{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&json_c_version), &lib), 0);
    pt::Write_File(kTree + "/lib/copy.so", pt::Read_File(lib.dli_fname), 0755);
    char cwd_before[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd_before, sizeof cwd_before));

    int entered = -1, exec_errno = 0, dlopen_ok = -1;
    std::string why, marker, climbed;
    std::thread confined([&] {
        int fd = open(kTree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        entered = Enter_Unpack_Jail(fd, why);
        close(fd);
        if (entered != 0) return;
        marker = pt::Read_File("/etc/marker");
        climbed = pt::Read_File("../../../etc/marker");
        void *h = dlopen("/lib/copy.so", RTLD_NOW | RTLD_LOCAL);
        dlopen_ok = h != nullptr;
        if (h) dlclose(h);
        // Fails before the name is looked up: EPERM, not ENOENT.
        char *argv[] = {const_cast<char *>("sh"), nullptr};
        execv("/no/such/program", argv);
        exec_errno = errno;
    });
    confined.join();

    ASSERT_EQ(entered, 0) << why;
    EXPECT_EQ(marker, "inside");
    EXPECT_EQ(climbed, "inside");
    EXPECT_EQ(dlopen_ok, 0) << "a library of the tree was loaded";
    EXPECT_EQ(exec_errno, EPERM);
    // The rest of the process is where it was.
    char cwd_after[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd_after, sizeof cwd_after));
    EXPECT_STREQ(cwd_after, cwd_before);
    EXPECT_EQ(pt::Read_File(kTree + "/etc/marker"), "inside");
    void *h = dlopen(lib.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    if (h) dlclose(h);
}

}  // namespace
