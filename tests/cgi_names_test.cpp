// Names outside the catalog are refused by every action that takes one,
// before anything on disk is touched.
#include <ftw.h>
#include <sys/stat.h>

#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

// Every path under the app folder with its type, mode and (for files) its
// bytes: any write, removal or new file shows.
std::string *g_snapshot = nullptr;
int Add_Entry(const char *path, const struct stat *st, int, struct FTW *)
{
    *g_snapshot += std::string(path) + " " + std::to_string(st->st_mode) + "\n";
    if (S_ISREG(st->st_mode)) *g_snapshot += Read_File(path) + "\n";
    return 0;
}
std::string Snapshot()
{
    std::string out;
    g_snapshot = &out;
    nftw(kApp, Add_Entry, 16, FTW_PHYS);
    g_snapshot = nullptr;
    return out;
}

}  // namespace

using CgiNames = Sandboxed;

TEST_F(CgiNames, NamesOutsideTheCatalogChangeNothing)
{
    Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
    Make_Nas_Interface("eth0", false);
    Write_Catalog({{"box", "Box", "u", "no"}});
    Write_Settings("box", "eth0", 0, 0, 1, 0);
    // Settings and install records the app never made for these names: an
    // unchecked action would find them and act on them.
    Write_Settings("ghost", "eth0", 0, 0, 1, 0);
    Write_Settings("../x", "eth0", 0, 0, 1, 0);
    Make_Dirs(std::string(kApp) + "/ghost");
    Write_File(std::string(kApp) + "/ghost/ghost.tar.xz", "image");
    const std::string cookie = Login();

    struct Name {
        std::string raw, encoded;
    } names[] = {
        {"ghost", "ghost"}, {"Box", "Box"}, {"../x", "..%2Fx"},
        {"a/b", "a%2Fb"},   {"", ""},       {std::string(5000, 'n'), std::string(5000, 'n')},
    };
    struct Action {
        const char *params;  // the name follows
        std::string refusal;
    } actions[] = {
        {"act=start-container&name=", Err(3202, "name")},
        {"act=stop-container&name=", Err(3202, "name")},
        {"act=force-stop-container&name=", Err(3202, "name")},
        {"act=get-ip&name=", Err(3202, "name")},
        {"act=get-settings&name=", Err(3202, "name")},
        {"act=install&name=", Err(3202, "name")},
        {"act=reset&clear=0&name=", Err(3202, "name")},
        // Only reads the progress file: no entry, no figures.
        {"act=get-progress&name=", Err(5006, "get status fail")},
        {"act=set-settings&net=eth0&hdmi=1&autostart=0&name=", Err(3202, "name")},
        {"act=stop-install&remove=1&name=", Err(3202, "name")},
        {"act=get-install-detail&name=", Err(3202, "name")},
        {"act=remove-container&name=", Err(3202, "name")},
    };
    const std::string before = Snapshot();
    for (const Action &a : actions) {
        for (const Name &n : names) {
            SCOPED_TRACE(std::string(a.params) + n.raw.substr(0, 20));
            for (const char *method : {"GET", "POST"}) {
                EXPECT_EQ(Cgi(a.params + n.encoded, cookie, method).out, a.refusal) << method;
                EXPECT_EQ(Snapshot(), before) << method;
            }
        }
    }
}
