// Settings file: required and optional keys, 0/1 writes, other lines kept,
// start-at-boot marks cleared across the catalog.
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

// The path is built from kApp, so a test writes the same file that Read_Container_Conf and
// Set_Container_Conf look up by container name.
std::string Settings_Path(const std::string &name)
{
    return std::string(kApp) + "/containers/" + name + "/container.conf";
}

}  // namespace

using Settings = Sandboxed;

TEST_F(Settings, ReadRequiredAndOptionalKeys)
{
    Make_Dirs(std::string(kApp) + "/containers/c");
    struct Case {
        const char *text;
        // A flag, not a return code: 1 expects the read to return 0, while 0 accepts any nonzero
        // result as long as the pointer stays null.
        int rc_zero;
        // Compared only in rows with rc_zero set. A missing AUTO_START and the unreadable "x" both
        // read as 0, whereas HDMI=one fails the whole read, because HDMI is required.
        int auto_start;
    } cases[] = {
        {"[S]\nNET=eth1\nHDMI=1\nVNC_REMOTE=0\nAUTO_START=1\nSHARE_FOLDER=1\n", 1, 1},
        {"[S]\nNET=eth1\nHDMI=1\nVNC_REMOTE=0\nSHARE_FOLDER=1\n", 1, 0},
        {"[S]\nNET=eth1\nHDMI=1\nVNC_REMOTE=0\nAUTO_START=x\nSHARE_FOLDER=1\n", 1, 0},
        {"[S]\nNET=eth1\nHDMI=1\nAUTO_START=1\nSHARE_FOLDER=1\n", 0, 0},    // no VNC_REMOTE
        {"[S]\nHDMI=1\nVNC_REMOTE=0\nSHARE_FOLDER=1\n", 0, 0},              // no NET
        {"[S]\nNET=eth1\nHDMI=one\nVNC_REMOTE=0\nSHARE_FOLDER=1\n", 0, 0},  // unreadable integer
        {"# only a comment\n", 0, 0},                                       // no section at all
    };
    for (const auto &c : cases) {
        Write_File(Settings_Path("c"), c.text);
        // Starts out null in each round, so the failing rows can tell that the reader handed
        // nothing back.
        _T_SETTINGS_ *s = nullptr;
        int rc = Read_Container_Conf("c", &s);
        if (c.rc_zero) {
            ASSERT_EQ(rc, 0) << c.text;
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s->net, "eth1");
            EXPECT_EQ(s->hdmi, 1);
            EXPECT_EQ(s->vnc_remote, 0);
            EXPECT_EQ(s->share_folder, 1);
            EXPECT_EQ(s->auto_start, c.auto_start) << c.text;
        } else {
            EXPECT_NE(rc, 0) << c.text;
            EXPECT_EQ(s, nullptr) << c.text;
        }
        // The caller owns the record. Failing rows reach this line with null, which free accepts.
        free(s);
    }
    _T_SETTINGS_ *s = nullptr;
    // A missing file must give a negative result; the bad texts above only have to give a nonzero
    // one.
    EXPECT_LT(Read_Container_Conf("absent", &s), 0);
    EXPECT_EQ(s, nullptr);
}

TEST_F(Settings, WriteKeepsOtherLinesAndStoresZeroOrOne)
{
    Make_Dirs(std::string(kApp) + "/containers/c");
    Write_File(Settings_Path("c"),
               "# settings of c\n[Setting]\nNET=eth0\nCUSTOM = keep me\nHDMI=0\nVNC_REMOTE=0\n; note\nSHARE_FOLDER=0\n",
               0640);
    _T_SETTINGS_ rec{};
    // 5 and -3 are both nonzero, so each must be stored as 1: the writer reduces flags to 0 or 1
    // and does not copy the number.
    rec.hdmi = 5;
    rec.vnc_remote = -3;
    rec.auto_start = 1;
    rec.share_folder = 0;
    snprintf(rec.net, sizeof rec.net, "eth1");
    ASSERT_EQ(Set_Container_Conf("c", &rec), 0);
    // The whole text is compared, so comments, the spacing around CUSTOM and the line order count
    // too. AUTO_START had no line before and is therefore added at the end.
    EXPECT_EQ(Read_File(Settings_Path("c")),
              "# settings of c\n[Setting]\nNET=eth1\nCUSTOM = keep me\nHDMI=1\nVNC_REMOTE=1\n; note\nSHARE_FOLDER=0\n"
              "AUTO_START=1\n");
    struct stat st;
    ASSERT_EQ(stat(Settings_Path("c").c_str(), &st), 0);
    // The mode given when the file was laid down must survive the write.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    _T_SETTINGS_ *back = nullptr;
    ASSERT_EQ(Read_Container_Conf("c", &back), 0);
    EXPECT_EQ(back->hdmi, 1);
    EXPECT_EQ(back->vnc_remote, 1);
    free(back);

    // A net with a line break must not smuggle a second key into the file.
    std::string before = Read_File(Settings_Path("c"));
    snprintf(rec.net, sizeof rec.net, "eth1\nHDMI=1");
    EXPECT_NE(Set_Container_Conf("c", &rec), 0);
    EXPECT_EQ(Read_File(Settings_Path("c")), before);
    // No file: nothing created.
    EXPECT_LT(Set_Container_Conf("absent", &rec), 0);
    EXPECT_FALSE(Exists(Settings_Path("absent")));
}

// Each round lays out all the files again, because the round before has already cleared the marks.
// Only AUTO_START=1 may change: "a" and "b" go to 0, "two" keeps its 2.
TEST_F(Settings, DisableAllAutostartClearsOnlyOnes)
{
    // The same containers behind a complete catalog and behind one whose
    // other sections can't be listed (no Download_Url, no Display): every
    // readable settings file loses its mark either way.
    const std::string sections =
        "[a]\nDisplay = A\nDownload_Url = u\nSupport_HDMI = no\n"
        "[nofile]\nDisplay = N\nDownload_Url = u\nSupport_HDMI = no\n"
        "[b]\nDisplay = B\nDownload_Url = u\nSupport_HDMI = no\n"
        "[two]\nDisplay = T\nDownload_Url = u\nSupport_HDMI = no\n";
    struct Case {
        const char *what;
        std::string catalog;
    } cases[] = {
        {"complete", sections},
        {"incomplete sections", "[half]\nDisplay = H\nSupport_HDMI = no\n" + sections + "[bare]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Write_File(std::string(kApp) + "/etc/containers.conf", c.catalog);
        Write_Settings("a", "eth0", 0, 0, 1, 0);
        Write_Settings("b", "eth0", 1, 1, 1, 1);
        // "half" gets a settings file in both rounds, but only the second catalog has a section
        // for it.
        Write_Settings("half", "eth0", 0, 0, 1, 0);
        Write_Settings("two");
        Write_File(Settings_Path("two"), "[Setting]\nNET=eth0\nHDMI=0\nVNC_REMOTE=0\nAUTO_START=2\nSHARE_FOLDER=0\n");
        Disable_All_Container_Autostart();
        // "b" stands after "nofile" in the catalog, and "nofile" has no settings file here. A
        // cleared "b" therefore shows that the walk goes on past a container it can't read.
        for (const char *n : {"a", "b"}) {
            _T_SETTINGS_ *s = nullptr;
            ASSERT_EQ(Read_Container_Conf(n, &s), 0);
            EXPECT_EQ(s->auto_start, 0) << n;
            free(s);
        }
        EXPECT_NE(Read_File(Settings_Path("two")).find("AUTO_START=2"), std::string::npos);
        // Not in the catalog at all: left alone.
        if (c.catalog == sections) {
            // Reached only with the complete catalog, which has no [half] section, so the mark
            // written above must still be 1.
            _T_SETTINGS_ *s = nullptr;
            ASSERT_EQ(Read_Container_Conf("half", &s), 0);
            EXPECT_EQ(s->auto_start, 1);
            free(s);
        }
    }
}
