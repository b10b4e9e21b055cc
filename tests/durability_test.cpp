// What a crash can't undo: every file the CGI replaces is written to disk
// before it takes the old one's place, and the rename itself is made durable.
// A preloaded shim (shim/durability_shim.c) notes the program's fsync and
// rename calls in order.
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "harness.h"
#include "session_store.h"

using namespace pt;

namespace {

struct Call {
    std::string what, path, to;
};

std::vector<Call> Calls(const std::string &log)
{
    std::vector<Call> calls;
    std::istringstream in(Exists(log) ? Read_File(log) : "");
    Call c;
    while (in >> c.what >> c.path) {
        if (c.what == "rename") in >> c.to;
        calls.push_back(c);
        c = {};
    }
    return calls;
}

std::string Folder_Of(const std::string &path) { return path.substr(0, path.rfind('/')); }

class Durability : public Sandboxed {};

}  // namespace

TEST_F(Durability, ReplacedFilesAreSyncedBeforeTheRenameAndTheirFolderAfter)
{
    Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
    Make_Nas_Interface("eth0", false);
    Write_Catalog({{"box", "Box", "u", "no"}});
    Make_Container_Folder("box");
    Write_Settings("box", "eth0", 0, 0, 0, 0);
    char token[33], csrf[33];
    ASSERT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);

    const std::string log = "/tmp/pellucor-test/durability.log";
    Make_Dirs(Folder_Of(log));
    pid_t pid = Start_Cgi("act=set-settings&name=box&net=eth0&autostart=true&share_folder=true",
                          std::string(SESSION_COOKIE_NAME "=") + token, csrf, -1, -1,
                          {{"LD_PRELOAD", DURABILITY_SHIM_PATH},
                           {"DURABILITY_LOG", log},
                           // The sanitizer build's runtime would refuse a library
                           // preloaded ahead of it.
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<Call> calls = Calls(log);
    int renames = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].what != "rename") continue;
        ++renames;
        const Call &r = calls[i];
        bool synced_before = false, folder_after = false;
        for (size_t j = 0; j < i; ++j) synced_before |= calls[j].what == "fsync" && calls[j].path == r.path;
        for (size_t j = i + 1; j < calls.size(); ++j)
            folder_after |= calls[j].what == "fsync" && calls[j].path == Folder_Of(r.to);
        EXPECT_TRUE(synced_before) << r.path << " renamed to " << r.to << " before it was synced";
        EXPECT_TRUE(folder_after) << "the folder of " << r.to << " was not synced after the rename";
    }
    // The settings file at least was replaced: a log without renames proves nothing.
    EXPECT_GE(renames, 1);
}
