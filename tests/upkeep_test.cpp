// Catalog merge and root filesystem mount normalisation against real files.
// Each table row is its own test (own process, own sandbox).
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_lock.h"
#include "harness.h"
#include "korvane_linux.h"
#include "paths.h"

// Allocation failure on demand: the countdown-th operator new from now on
// throws (-1: never). Covers the library and the platform, which share it.
static long g_fail_countdown = -1;

// Replaces the global operator new of the whole program. Memory comes from malloc, so the delete
// operators below must give it back with free.
void *operator new(size_t size)
{
    // With the countdown at 2, two allocations succeed and the third throws. The decrement then
    // leaves -1, so one arming gives exactly one failure and later allocations work again.
    if (g_fail_countdown >= 0 && g_fail_countdown-- == 0) throw std::bad_alloc();
    // operator new must return a non-null pointer even for size 0, but malloc(0) may return null,
    // so one byte is asked for.
    void *p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// Kept out of line: inlined, the compiler would see new's memory reach free().
__attribute__((noinline)) void operator delete(void *p) noexcept { free(p); }
// The sized form has to be replaced as well, since the compiler may call either one for memory
// from the operator new above.
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

using pt::kApp;

const std::string kEtc = std::string(kApp) + "/etc";
const std::string kCatalog = CATALOG_PATH;
const std::string kShipped = SHIPPED_CATALOG_PATH;
const std::string kContainers = LXC_PATH;

// Who a file is: a rewrite, even with the same text, gives a new inode and time.
struct File_Id {
    ino_t ino = 0;
    time_t mtime_sec = 0;
    long mtime_nsec = 0;
    std::string text;
};

// Uses EXPECT because a function that returns a value can't use ASSERT. If stat fails, the test is
// marked failed and the id holds zeros with whatever text was read.
File_Id Id_Of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, pt::Read_File(path)};
}

// A new inode means another file was put in this place, and a new time means the same file was
// written to. Either one fails even when the text is equal.
void Expect_Same(const File_Id &a, const File_Id &b, const std::string &path)
{
    EXPECT_EQ(a.ino, b.ino) << path << " was replaced";
    EXPECT_EQ(a.mtime_sec, b.mtime_sec) << path << " was written";
    EXPECT_EQ(a.mtime_nsec, b.mtime_nsec) << path << " was written";
    EXPECT_EQ(a.text, b.text) << path;
}

// Dates a file back, so a write in the same clock tick still shows.
void Age(const std::string &path)
{
    // Sets access and modification time to one fixed moment. Call this before Id_Of, or the
    // recorded time is no longer the file's own.
    timeval old[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(utimes(path.c_str(), old), 0) << path;
}

// A tmpfs just big enough for the files laid in it: the next write finds it full.
void Mount_Tiny(const std::string &dir, const char *size)
{
    pt::Make_Dirs(dir);
    // tmpfs hands out whole pages. With 4 KiB pages, "8k" holds two small files and "4k" holds
    // one, so a further file with content gets ENOSPC.
    std::string opts = std::string("size=") + size + ",mode=0755";
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()), 0) << dir;
}

// Another process holds the global container lock while this lives.
class Lock_Elsewhere {
public:
    // Two pipes order the two processes: "ready" tells the parent how locking went, "release"
    // keeps the child alive. The constructor returns only after the child has reported, so the
    // lock is already taken when the test goes on.
    Lock_Elsewhere()
    {
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its copy of the write end. Otherwise its read below would never
            // see end of file, and the destructor would wait forever.
            close(release[1]);
            int handle = -1;
            char rc = Get_File_Lock(GLOBAL_LOCK_NAME, 0, handle) == 0 ? 'y' : 'n';
            if (write(ready[1], &rc, 1) != 1) _exit(1);
            char c;
            // Nothing is ever written to this pipe. The read blocks until the parent closes its
            // end, then returns 0 and ends the loop.
            while (read(release[0], &c, 1) > 0) {
            }
            // _exit skips exit handlers and destructors, so the forked copy of the test program
            // doesn't run the parent's cleanup or flush its buffers a second time.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 instead of blocking.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char rc = 0;
        EXPECT_EQ(read(ready[0], &rc, 1), 1);
        EXPECT_EQ(rc, 'y') << "the child could not take the lock";
        close(ready[0]);
    }
    ~Lock_Elsewhere()
    {
        // The close must come before waitpid: it is what lets the child leave its read. The wait
        // then ensures that the child has ended before the lock is checked again.
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Probes the lock by taking it, and gives it back at once so that the check itself leaves nothing
// held. While a Lock_Elsewhere lives this would fail, so the callers let it go out of scope first.
void Expect_Lock_Free()
{
    int handle = -1;
    EXPECT_EQ(Get_File_Lock(GLOBAL_LOCK_NAME, 0, handle), 0) << "the global container lock was left held";
    if (handle != -1) Release_File_Lock(handle);
}


std::string Test_Name(const char *what)
{
    std::string out;
    // Test names in googletest may hold only letters, digits and underscores: "no shipped catalog"
    // becomes "no_shipped_catalog". Two row titles must not become equal this way. The cast is
    // needed because isalnum is undefined for negative char values.
    for (const char *p = what; *p; ++p) out += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

// ---------------------------------------------------------------- merge

const std::string kA = "[a]\nDisplay = A\nDownload_Url = http://x/a.tar.xz\nSupport_HDMI = no\n";
// The comment above [b] is part of the installed text and must come through a merge unchanged.
const std::string kB = "# the user's own\n[b]\nDisplay = B\nDownload_Url = file:///b.tar.xz\nSupport_HDMI = yes\n";
// Same section name as kA but different values, so a merge that overwrote an installed section
// would show up in the text.
const std::string kShipA = "[a]\nDisplay = A2\nDownload_Url = http://new/a.tar.xz\nSupport_HDMI = yes\n";
const std::string kShipB = "[b]\nDisplay = B2\nDownload_Url = http://new/b.tar.xz\nSupport_HDMI = no\n";
const std::string kX = "[x]\nDisplay = X\nDownload_Url = http://x/x.tar.xz\nSupport_HDMI = no\n";
// A second [x] with other values. Names are checked against the installed catalog only, so both
// sections are expected to be appended.
const std::string kX2 = "[x]\nDisplay = X again\nDownload_Url = http://x/x2.tar.xz\nSupport_HDMI = yes\n";
const std::string kY = "[y]\nDisplay = Y\nDownload_Url = http://x/y.tar.xz\nSupport_HDMI = no\n";
const std::string kUpperA = "[A]\nDisplay = big A\nDownload_Url = http://x/A.tar.xz\nSupport_HDMI = no\n";

// What is laid at a path before the run. Huge is a regular file that is too large to be read.
enum class Spot { None, File, Folder, Huge };
// What is expected at the path after the run. Same on a path where nothing was laid means that
// there is still nothing.
enum class After { Same, Text, Gone };

// One run of the merge: what lies at both paths, what gets in its way, and what must be there
// afterwards.
struct Merge_Case {
    const char *what;
    Spot installed;
    std::string installed_text;
    Spot shipped;
    std::string shipped_text;
    bool disk_full;
    bool lock_held;
    // Compared exactly: 0 or one particular negative errno value.
    int result;
    After installed_after;
    std::string installed_expected;  // for After::Text
    After shipped_after;             // Same or Gone
};

// In the first row the shipped order is b, x, a, y. As a and b are installed, only x and y are
// appended, and the installed text in front stays byte for byte. A negative result doesn't always
// mean that nothing changed: with no installed catalog the call gives -ENFILE, yet the shipped
// sections end up at the installed path and the shipped file is gone.
const Merge_Case kMergeCases[] = {
    {"new sections appended in shipped order", Spot::File, kA + kB, Spot::File, kShipB + kX + kShipA + kY, false, false,
     0, After::Text, kA + kB + kX + kY, After::Gone},
    {"only known sections", Spot::File, kA + kB, Spot::File, kShipB + kShipA, false, false, 0, After::Same, "",
     After::Gone},
    {"shipped without sections", Spot::File, kA + kB, Spot::File, "# nothing new\n", false, false, 0, After::Same, "",
     After::Gone},
    {"names differing in case", Spot::File, kA, Spot::File, kUpperA + kShipA, false, false, 0, After::Text,
     kA + kUpperA, After::Gone},
    {"duplicate shipped name", Spot::File, kA, Spot::File, kX + kShipA + kX2, false, false, 0, After::Text,
     kA + kX + kX2, After::Gone},
    {"installed without sections", Spot::File, "", Spot::File, kShipB + kX, false, false, 0, After::Text, kShipB + kX,
     After::Gone},
    // The shipped catalog is moved into place; its own path then reads as nothing.
    {"no installed catalog", Spot::None, "", Spot::File, kShipA + kX, false, false, -ENFILE, After::Text, kShipA + kX,
     After::Gone},
    {"folder at installed path", Spot::Folder, "", Spot::File, kX, false, false, -EISDIR, After::Same, "", After::Same},
    {"no shipped catalog", Spot::File, kA, Spot::None, "", false, false, 0, After::Same, "", After::Same},
    // Keys outside a section belong to no container and are not taken over.
    {"shipped keys before the first section", Spot::File, kA + kB, Spot::File, "Version = 2\n" + kX + kShipA, false,
     false, 0, After::Text, kA + kB + kX, After::Gone},
    {"shipped keys and no section", Spot::File, kA, Spot::File, "Version = 2\n", false, false, 0, After::Same, "",
     After::Gone},
    {"no installed catalog, shipped keys before the first section", Spot::None, "", Spot::File,
     "# release 2\nVersion = 2\n" + kShipA + kX, false, false, -ENFILE, After::Text, kShipA + kX, After::Gone},
    {"folder at shipped path", Spot::File, kA, Spot::Folder, "", false, false, 0, After::Same, "", After::Same},
    {"installed unreadable", Spot::Huge, "", Spot::File, kX, false, false, -EINVAL, After::Same, "", After::Same},
    {"shipped unreadable", Spot::File, kA, Spot::Huge, "", false, false, -ENFILE, After::Same, "", After::Same},
    {"write fails", Spot::File, kA, Spot::File, kX, true, false, -ENOSPC, After::Same, "", After::Same},
    {"lock held elsewhere", Spot::File, kA, Spot::File, kX, false, true, -ENOLCK, After::Same, "", After::Same},
};

// googletest finds this overload by argument type and prints the row's title instead of the raw
// bytes of the struct.
void PrintTo(const Merge_Case &c, std::ostream *os) { *os << c.what; }

// Bigger than the configuration service reads.
std::string Huge_Text() { return "[h]\n# " + std::string(17u << 20, 'h') + "\n"; }

// Whatever is laid is dated back at once, so a later Id_Of records the old time and a write by the
// code under test stands out. For Huge the text argument is ignored.
void Lay(const std::string &path, Spot spot, const std::string &text)
{
    switch (spot) {
    case Spot::None: break;
    case Spot::File:
        pt::Write_File(path, text);
        Age(path);
        break;
    case Spot::Folder:
        pt::Make_Dirs(path);
        // Dating the folder back also shows an entry added to it, since that changes the folder's
        // own time.
        Age(path);
        break;
    case Spot::Huge:
        pt::Write_File(path, Huge_Text());
        Age(path);
        break;
    }
}

// The before pointer is read only in the last branch, where something was laid, so an id left at
// its defaults is harmless for Spot::None. In the row "no shipped catalog" the shipped path is
// None with Same, which only checks that nothing was created.
void Expect_After(const std::string &path, Spot spot, After after, const File_Id *before, const std::string &text)
{
    SCOPED_TRACE(path);
    if (after == After::Gone) {
        EXPECT_FALSE(pt::Exists(path));
    } else if (after == After::Text) {
        EXPECT_EQ(pt::Read_File(path), text);
    } else if (spot == Spot::None) {
        EXPECT_FALSE(pt::Exists(path));
    } else {
        Expect_Same(*before, Id_Of(path), path);
    }
}

class Upkeep : public Sandboxed {};

class Merge : public Sandboxed, public ::testing::WithParamInterface<Merge_Case> {};

TEST_P(Merge, Case)
{
    const Merge_Case &c = GetParam();
    // The mount comes before the files are laid; afterwards it would hide them. Both catalogs lie
    // in this folder and take one page each, so no page is left for the merged text.
    if (c.disk_full) Mount_Tiny(kEtc, "8k");
    Lay(kCatalog, c.installed, c.installed_text);
    Lay(kShipped, c.shipped, c.shipped_text);
    File_Id installed_before, shipped_before;
    // Taken only where something was laid, because Id_Of reports a failure for a missing path.
    if (c.installed != Spot::None) installed_before = Id_Of(kCatalog);
    if (c.shipped != Spot::None) shipped_before = Id_Of(kShipped);

    int rc;
    {
        // The inner scope ends the lock-holding child right after the call. Without it,
        // Expect_Lock_Free below would find the lock still taken by the child.
        std::unique_ptr<Lock_Elsewhere> holder(c.lock_held ? new Lock_Elsewhere : nullptr);
        rc = Merge_Cotainer_Config();
    }
    EXPECT_EQ(rc, c.result);
    Expect_After(kCatalog, c.installed, c.installed_after, &installed_before, c.installed_expected);
    Expect_After(kShipped, c.shipped, c.shipped_after, &shipped_before, "");
    Expect_Lock_Free();
    // What the merge leaves lists, as the page asks for it.
    if (c.installed_after == After::Text) {
        _T_SIMPLE_INFO_ *list = nullptr;
        EXPECT_EQ(Get_Containers_List(&list), 0);
        while (list) {
            // The link is read before the node is freed. The caller owns every node of the list.
            _T_SIMPLE_INFO_ *next = list->next;
            free(list);
            list = next;
        }
    }
    // A failed write leaves no temporary file behind.
    if (c.disk_full) {
        // Exactly the two catalogs may remain in the folder, so a leftover under any other name
        // fails the row.
        EXPECT_EQ(pt::List_Dir(kEtc), (std::vector<std::string>{"containers.conf", "containers.conf_orig"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Upkeep, Merge, ::testing::ValuesIn(kMergeCases),
                         [](const auto &info) { return Test_Name(info.param.what); });

// Runs call with the n-th allocation failing, for n = 0, 1, ... until a run
// allocates less than that; lay sets the files up before, check looks after.
template <typename Lay_Files, typename Call, typename Check>
void Fail_Each_Allocation(Lay_Files lay, Call call, Check check)
{
    // If the call makes three allocations, rounds 0, 1 and 2 each fail one of them. Round 3 ends
    // with the countdown at 0 and unfired, which makes it the clean last run. The upper bound only
    // stops a call that never gets that far.
    for (long n = 0; n < 100000; ++n) {
        // Laid again in each round, since a round that got through has changed the files.
        lay();
        // Starts at 1, so that after a throw the value can't be taken for success.
        int rc = 1;
        bool threw = false;
        // Armed only after lay, so allocations made while setting up aren't counted.
        g_fail_countdown = n;
        try {
            rc = call();
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        // The hook leaves -1 once it has fired, so a countdown still at 0 or more means that the
        // call needed fewer allocations. The countdown is reset before anything else runs, because
        // the trace and the checks allocate too.
        bool injected = g_fail_countdown < 0;
        g_fail_countdown = -1;
        SCOPED_TRACE("allocation " + std::to_string(n));
        Expect_Lock_Free();
        check(threw, rc);
        // No allocation failed in this round, so the call must have succeeded without throwing,
        // and every earlier allocation has had its turn.
        if (!injected) {
            EXPECT_FALSE(threw);
            EXPECT_EQ(rc, 0);
            return;
        }
        // Stops at the first round that fails, so one mistake isn't reported again for each later
        // allocation.
        if (::testing::Test::HasFailure()) return;
    }
    ADD_FAILURE() << "never ran to the end";
}

// Out of memory anywhere: the merge either completes or changes no file, and
// the lock is free afterwards (the sanitizer build also sees leaked lists).
TEST_F(Upkeep, MergeOutOfMemory)
{
    Fail_Each_Allocation(
        [] {
            pt::Write_File(kCatalog, kA + kB);
            pt::Write_File(kShipped, kShipB + kX + kY);
        },
        [] { return Merge_Cotainer_Config(); },
        [](bool threw, int rc) {
            // The call may report lack of memory by throwing or by a negative result. Either way
            // both files must hold their old text; a mix of old catalog and removed shipped file
            // fails.
            if (threw || rc < 0) {
                EXPECT_EQ(pt::Read_File(kCatalog), kA + kB);
                EXPECT_EQ(pt::Read_File(kShipped), kShipB + kX + kY);
            } else {
                EXPECT_EQ(pt::Read_File(kCatalog), kA + kB + kX + kY);
                EXPECT_FALSE(pt::Exists(kShipped));
            }
        });
}

// After a completed merge the shipped catalog is gone, so a second call
// changes nothing.
TEST_F(Upkeep, MergeTwiceChangesNothingTheSecondTime)
{
    Lay(kCatalog, Spot::File, kA);
    Lay(kShipped, Spot::File, kX);
    ASSERT_EQ(Merge_Cotainer_Config(), 0);
    // The first merge has just written the catalog, so it is dated back before its id is taken.
    // Otherwise a second write soon after might carry the same time.
    Age(kCatalog);
    File_Id merged = Id_Of(kCatalog);
    EXPECT_EQ(merged.text, kA + kX);
    EXPECT_EQ(Merge_Cotainer_Config(), 0);
    Expect_Same(merged, Id_Of(kCatalog), kCatalog);
}

// ---------------------------------------------------------- normalisation

enum class Conf { Value, No_Key, No_File };

// One container of a row: what its LXC file holds before the run and what must be there
// afterwards.
struct Box {
    std::string name;
    Conf conf;
    std::string value;     // stored "lxc.rootfs.mount"
    std::string expected;  // value afterwards; empty: file left alone
    // Whether the container gets a section in the catalog. One that isn't listed must be left
    // alone even if its path needs rewriting.
    bool listed;
};

struct Norm_Case {
    const char *what;
    bool catalog;  // false: no catalog file at all
    std::vector<Box> boxes;
    std::string tiny_dir;  // a full file system under this container's folder
    bool lock_held;
    int result;
};

void PrintTo(const Norm_Case &c, std::ostream *os) { *os << c.what; }

// The canonical path, and so the value that each rewritten mount line must end up with.
std::string Root(const std::string &name) { return kContainers + "/" + name + "/rootfs"; }

// The LXC file of a container, with lines the rewrite must leave as they are.
std::string Config_Text(const std::string &name, Conf conf, const std::string &value)
{
    // Builds both the text laid down and the text expected. Only the mount value differs between
    // the two, so a change to any other byte fails the comparison.
    std::string text = "# " + name + "\nlxc.uts.name = " + name + "\n\nlxc.rootfs.path = dir:" + Root(name) + "\n";
    if (conf == Conf::Value) text += "lxc.rootfs.mount = " + value + "\n";
    // The uneven spacing is deliberate input: a rewrite that tidied up other lines would be
    // noticed.
    text += "lxc.mount.auto=proc:mixed sys:ro\n   lxc.init.cmd   =   /init\n";
    return text;
}

// Containers are handled in catalog order and the run stops at the first error. In "missing path",
// ca is already rewritten and stays so, cb gives -ENOENT, and cc keeps its trailing slash because
// it is not reached. A catalog without sections gives 0, while a missing catalog file gives
// -ENOENT.
const Norm_Case kNormCases[] = {
    {"symbolic link", true, {{"ca", Conf::Value, std::string(kApp) + "/links/ca", Root("ca"), true}}, "", false, 0},
    {"dot dot", true, {{"ca", Conf::Value, kContainers + "/ca/../ca/./rootfs", Root("ca"), true}}, "", false, 0},
    {"doubled slash",
     true,
     {{"ca", Conf::Value, std::string(kApp) + "//containers///ca//rootfs", Root("ca"), true}},
     "",
     false,
     0},
    {"trailing slash", true, {{"ca", Conf::Value, Root("ca") + "/", Root("ca"), true}}, "", false, 0},
    {"already canonical", true, {{"ca", Conf::Value, Root("ca"), "", true}}, "", false, 0},
    {"every container in catalog order",
     true,
     {{"ca", Conf::Value, Root("ca") + "/", Root("ca"), true},
      {"cb", Conf::Value, Root("cb"), "", true},
      {"cc", Conf::Value, std::string(kApp) + "/links/cc", Root("cc"), true}},
     "",
     false,
     0},
    {"missing path",
     true,
     {{"ca", Conf::Value, Root("ca") + "/", Root("ca"), true},
      {"cb", Conf::Value, kContainers + "/cb/nowhere", "", true},
      {"cc", Conf::Value, Root("cc") + "/", "", true}},
     "",
     false,
     -ENOENT},
    {"missing file",
     true,
     {{"ca", Conf::Value, Root("ca") + "/", Root("ca"), true},
      {"cb", Conf::No_File, "", "", true},
      {"cc", Conf::Value, Root("cc") + "/", "", true}},
     "",
     false,
     -ENOENT},
    {"missing key",
     true,
     {{"ca", Conf::Value, Root("ca") + "/", Root("ca"), true},
      {"cb", Conf::No_Key, "", "", true},
      {"cc", Conf::Value, Root("cc") + "/", "", true}},
     "",
     false,
     -ENOENT},
    {"empty catalog", true, {{"ca", Conf::Value, Root("ca") + "/", "", false}}, "", false, 0},
    {"no catalog", false, {{"ca", Conf::Value, Root("ca") + "/", "", false}}, "", false, -ENOENT},
    {"write fails",
     true,
     {{"ca", Conf::Value, Root("ca") + "/", "", true}, {"cb", Conf::Value, Root("cb") + "/", "", true}},
     "ca",
     false,
     -ENOSPC},
    {"lock held elsewhere", true, {{"ca", Conf::Value, Root("ca") + "/", "", true}}, "", true, -ENOLCK},
};

std::string Config_Path(const std::string &name) { return kContainers + "/" + name + "/config"; }

// Lays out the containers; gives the file ids of their LXC files before the run.
std::vector<File_Id> Lay_Boxes(const Norm_Case &c)
{
    // Mounted before the container's files are made, or the mount would hide them. The LXC file
    // then takes the only page, so its rewrite finds no room.
    if (!c.tiny_dir.empty()) Mount_Tiny(kContainers + "/" + c.tiny_dir, "4k");
    pt::Make_Dirs(std::string(kApp) + "/links");
    std::string catalog;
    std::vector<File_Id> before;
    for (const Box &b : c.boxes) {
        pt::Make_Dirs(Root(b.name));
        // The relative target is resolved from the links folder, so links/ca leads to
        // containers/ca/rootfs. When the out-of-memory test lays the boxes again, the link already
        // exists and symlink fails without changing it, so the result isn't checked.
        symlink(("../containers/" + b.name + "/rootfs").c_str(), (std::string(kApp) + "/links/" + b.name).c_str());
        if (b.listed) catalog += "[" + b.name + "]\nDisplay = " + b.name + "\n";
        if (b.conf != Conf::No_File) {
            pt::Write_File(Config_Path(b.name), Config_Text(b.name, b.conf, b.value));
            Age(Config_Path(b.name));
            before.push_back(Id_Of(Config_Path(b.name)));
        } else {
            // An empty entry keeps this list in step with c.boxes, which the test reads by the
            // same index.
            before.emplace_back();
        }
    }
    if (c.catalog) pt::Write_File(kCatalog, catalog);
    return before;
}

class Normalise : public Sandboxed, public ::testing::WithParamInterface<Norm_Case> {};

TEST_P(Normalise, Case)
{
    const Norm_Case &c = GetParam();
    std::vector<File_Id> before = Lay_Boxes(c);

    int rc;
    {
        // As in the merge test, the child holding the lock must be gone before the lock is probed
        // below.
        std::unique_ptr<Lock_Elsewhere> holder(c.lock_held ? new Lock_Elsewhere : nullptr);
        rc = Preprocess_Configs();
    }
    EXPECT_EQ(rc, c.result);
    for (size_t i = 0; i < c.boxes.size(); ++i) {
        const Box &b = c.boxes[i];
        std::string path = Config_Path(b.name);
        SCOPED_TRACE(b.name);
        // A missing file comes first, as there is nothing to compare. After that an empty expected
        // value asks for the very same file, and any other value asks for the full text with only
        // the mount path changed.
        if (b.conf == Conf::No_File)
            EXPECT_FALSE(pt::Exists(path));
        else if (b.expected.empty())
            Expect_Same(before[i], Id_Of(path), path);
        else
            EXPECT_EQ(pt::Read_File(path), Config_Text(b.name, b.conf, b.expected));
    }
    Expect_Lock_Free();
}

INSTANTIATE_TEST_SUITE_P(Upkeep, Normalise, ::testing::ValuesIn(kNormCases),
                         [](const auto &info) { return Test_Name(info.param.what); });

// Out of memory anywhere: every file is either as it was or fully rewritten,
// and the lock is free afterwards.
TEST_F(Upkeep, NormaliseOutOfMemory)
{
    // The row is picked by position, so a row added before it in kNormCases changes which one this
    // test runs.
    const Norm_Case &c = kNormCases[5];  // every container in catalog order
    Fail_Each_Allocation([&c] { Lay_Boxes(c); }, [] { return Preprocess_Configs(); },
                         [&c](bool, int) {
                             for (const Box &b : c.boxes) {
                                 std::string text = pt::Read_File(Config_Path(b.name));
                                 if (text != Config_Text(b.name, b.conf, b.value)) {
                                     // Compared with Root and not with b.expected, which is empty
                                     // for boxes that need no rewrite, such as cb.
                                     EXPECT_EQ(text, Config_Text(b.name, b.conf, Root(b.name))) << b.name;
                                 }
                             }
                         });
}

TEST_F(Upkeep, NormaliseTwiceWritesNothingTheSecondTime)
{
    const Norm_Case &c = kNormCases[5];  // every container in catalog order
    Lay_Boxes(c);
    ASSERT_EQ(Preprocess_Configs(), 0);
    std::vector<File_Id> after_first;
    for (const Box &b : c.boxes) {
        // Dated back after the first run, so that a second write shows in the time even when the
        // text stays equal.
        Age(Config_Path(b.name));
        after_first.push_back(Id_Of(Config_Path(b.name)));
    }
    EXPECT_EQ(Preprocess_Configs(), 0);
    for (size_t i = 0; i < c.boxes.size(); ++i)
        Expect_Same(after_first[i], Id_Of(Config_Path(c.boxes[i].name)), Config_Path(c.boxes[i].name));
}

}  // namespace
