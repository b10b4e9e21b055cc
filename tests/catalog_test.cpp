// Catalog reads: order, the one-bad-section rule, name limits, HDMI gate,
// running state from real LXC.
#include <lxc/lxccontainer.h>

#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

// Copies the names, so the result outlives the list; a null list gives an empty vector.
std::vector<std::string> Names(_T_SIMPLE_INFO_ *l)
{
    std::vector<std::string> out;
    for (; l; l = l->next) out.push_back(l->name);
    return out;
}

// The next pointer is read before its node is freed. A null list is accepted, which lets callers
// pass the result of a failed read.
void Free_List(_T_SIMPLE_INFO_ *l)
{
    while (l) {
        _T_SIMPLE_INFO_ *n = l->next;
        free(l);
        l = n;
    }
}

}  // namespace

using Catalog = Sandboxed;

// The names are deliberately out of alphabetical order, so a sorted result would fail. The three
// flags also use different spellings of a boolean.
TEST_F(Catalog, ListsSectionsInFileOrderWithFields)
{
    Write_Catalog({{"zeta", "Zeta Linux", "http://h/z.tar.xz", "yes"},
                   {"alpha", "Alpha", "path:/srv/a.tar.xz", "FALSE"},
                   {"mid", "Mid", "http://h/m.tar.xz", "1"}});
    _T_SIMPLE_INFO_ *list = nullptr;
    ASSERT_EQ(Get_Containers_List(&list), 0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_STREQ(list->display, "Zeta Linux");
    EXPECT_STREQ(list->next->download_url, "path:/srv/a.tar.xz");
    EXPECT_EQ(list->support_hdmi, 1);
    EXPECT_EQ(list->next->support_hdmi, 0);
    EXPECT_EQ(list->running, 0);
    Free_List(list);
    // A name matches only whole and in the same case: "Alpha" is the display text, and "alph" a
    // mere prefix.
    EXPECT_EQ(Is_Name_Correct("alpha"), 1);
    EXPECT_EQ(Is_Name_Correct("Alpha"), 0);
    EXPECT_EQ(Is_Name_Correct("alph"), 0);
    EXPECT_EQ(Is_Name_Correct(""), 0);
}

TEST_F(Catalog, EmptyAndUnreadableCatalogs)
{
    Write_File(std::string(kApp) + "/etc/containers.conf", "# nothing offered yet\n\n");
    // Starting from a pointer that is not null shows that a successful read of an empty catalog
    // writes the null itself.
    _T_SIMPLE_INFO_ *list = reinterpret_cast<_T_SIMPLE_INFO_ *>(0x1);
    ASSERT_EQ(Get_Containers_List(&list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(Is_Name_Correct("x"), 0);

    // A missing file is an error, unlike an empty one, yet the lookups by name answer 0 for both.
    unlink((std::string(kApp) + "/etc/containers.conf").c_str());
    list = nullptr;
    EXPECT_LT(Get_Containers_List(&list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(Is_Name_Correct("x"), 0);
    EXPECT_EQ(Is_Support_HDMI("x"), 0);
}

TEST_F(Catalog, OneBadSectionHidesTheWholeCatalog)
{
    // 63 characters is the longest name accepted; one more hides the catalog just as a missing
    // field does.
    const std::string name63(63, 'n'), name64(64, 'n');
    struct Case {
        const char *what;
        std::string text;
        bool listed;
    } cases[] = {
        {"missing url", "[a]\nDisplay = A\nDownload_Url = u\nSupport_HDMI = no\n[b]\nDisplay = B\nSupport_HDMI = no\n",
         false},
        {"missing display", "[a]\nDownload_Url = u\nSupport_HDMI = no\n", false},
        {"unreadable boolean", "[a]\nDisplay = A\nDownload_Url = u\nSupport_HDMI = maybe\n", false},
        {"63-char name", "[" + name63 + "]\nDisplay = A\nDownload_Url = u\nSupport_HDMI = no\n", true},
        {"64-char name", "[" + name64 + "]\nDisplay = A\nDownload_Url = u\nSupport_HDMI = no\n", false},
        {"garbage lines kept out", "junk line\n[a]\n=x\nDisplay = A\nnoise\nDownload_Url = u\nSupport_HDMI = on\n",
         true},
    };
    // In the first case section a is complete and only b lacks its address, yet the list must come
    // back null rather than holding a alone.
    for (const auto &c : cases) {
        Write_File(std::string(kApp) + "/etc/containers.conf", c.text);
        _T_SIMPLE_INFO_ *list = nullptr;
        int rc = Get_Containers_List(&list);
        if (c.listed) {
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_NE(list, nullptr) << c.what;
        } else {
            EXPECT_NE(rc, 0) << c.what;
            EXPECT_EQ(list, nullptr) << c.what;
        }
        Free_List(list);
    }
}

// Only an explicit false for the port switches HDMI off. A missing key or an empty file leaves the
// catalog's own flag in force, and a port never grants HDMI to b, whose flag is no.
TEST_F(Catalog, HdmiGate)
{
    Write_Catalog({{"a", "A", "u", "yes"}, {"b", "B", "u", "no"}});
    struct Case {
        const char *nas_conf;
        int a, b;
    } cases[] = {
        {"[Basic]\nHdmiPort = false\n", 0, 0},
        {"[Basic]\nHdmiPort = TRUE\n", 1, 0},
        {"[Basic]\n", 1, 0},
        {"", 1, 0},
    };
    for (const auto &c : cases) {
        Write_File("/etc/nas.conf", c.nas_conf);
        _T_SIMPLE_INFO_ *list = nullptr;
        ASSERT_EQ(Get_Containers_List(&list), 0);
        EXPECT_EQ(list->support_hdmi, c.a) << c.nas_conf;
        EXPECT_EQ(list->next->support_hdmi, c.b) << c.nas_conf;
        Free_List(list);
        // The lookup promises only zero or nonzero, so it is compared as a truth value, while the
        // list field must be exactly 1.
        EXPECT_EQ(Is_Support_HDMI("a") != 0, c.a != 0) << c.nas_conf;
        EXPECT_EQ(Is_Support_HDMI("b"), 0);
        EXPECT_EQ(Is_Support_HDMI("not-listed"), 0);
    }
}

TEST_F(Catalog, RunningStateComesFromLxc)
{
    Make_Nas_Interface("eth0", true);
    Write_Catalog({{"box", "Box", "u", "no"}, {"ghost", "Ghost", "u", "no"}});
    Make_Busybox_Container("box");

    lxc_container *c = nullptr;
    // Being in the catalog is not enough: ghost has no LXC container, so no handle is given.
    EXPECT_EQ(Get_Container("ghost", &c), -1);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(Get_Container("box", &c), 0);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->start(c, 0, nullptr));
    // The start can return before the container is up, so the test waits up to 10 seconds for the
    // state the list should report.
    ASSERT_TRUE(c->wait(c, "RUNNING", 10));

    _T_SIMPLE_INFO_ *list = nullptr;
    ASSERT_EQ(Get_Containers_List(&list), 0);
    EXPECT_EQ(list->running, 1);
    // An entry without a container is listed as not running and does not fail the read.
    EXPECT_EQ(list->next->running, 0);
    Free_List(list);

    // Stopping and listing again shows that the state is looked up on each read.
    EXPECT_TRUE(c->stop(c));
    list = nullptr;
    ASSERT_EQ(Get_Containers_List(&list), 0);
    EXPECT_EQ(list->running, 0);
    Free_List(list);
    // The handle from Get_Container is the test's to release.
    lxc_container_put(c);
}
