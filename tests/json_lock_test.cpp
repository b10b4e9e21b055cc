// JSON documents (loading, damage, ownership, typed finds, atomic writes) and
// named locks across processes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "file_lock.h"
#include "harness.h"
#include "json_doc.h"

using namespace pt;

namespace {

const std::string kDir = "/tmp/pellucor-test";

// Copies the text at once, because Json_To_String returns text that the document owns and a bare
// pointer would not outlast a change to the document.
std::string Text(T_JSON *doc) { return Json_To_String(doc); }


// A helper process that runs body, and a pipe it writes one byte to once it
// is ready; the test reads that byte with Wait_Ready.
struct Helper {
    pid_t pid = -1;
    int ready = -1;  // read end
    int go = -1;     // write end: closing it lets the helper go on
};

// Forks with two pipes between the sides: the helper writes on ready and reads on go. A body that
// simply returns ends the helper with status 0; a body that fails calls _exit with a code of its
// own, which Finish hands back.
template <typename F>
Helper Spawn(F body)
{
    int r[2], g[2];
    // These are EXPECT, not ASSERT, because a fatal assertion returns without a value and so
    // compiles only in a void function. O_CLOEXEC acts on exec alone: a process forked later still
    // inherits these descriptors.
    EXPECT_EQ(pipe2(r, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(g, O_CLOEXEC), 0);
    Helper h;
    h.pid = fork();
    if (h.pid == 0) {
        close(r[0]);
        // The helper must drop its own copy of the write end, or its read on go would never see
        // the end of the pipe when the test closes h.go.
        close(g[1]);
        body(r[1], g[0]);
        // _exit skips the exit handlers and the buffered output copied from the test process, so
        // nothing of gtest's runs or prints twice.
        _exit(0);
    }
    // With the test's copy closed, a helper that dies before it is ready makes the read in
    // Wait_Ready return 0 instead of blocking for ever.
    close(r[1]);
    close(g[0]);
    h.ready = r[0];
    h.go = g[1];
    return h;
}

// The helper's side: tell the test we are ready, then wait until it lets us go.
void Signal_And_Wait(int ready, int go)
{
    char c = 'r';
    if (write(ready, &c, 1) != 1) _exit(3);
    // Nobody writes to go, so the loop sits in read until the last copy of the write end is
    // closed. A copy left in some other forked process would hold the helper here.
    while (read(go, &c, 1) > 0) {
    }
}

// False when the helper ended without writing, for example because it could not get its lock.
bool Wait_Ready(const Helper &h)
{
    char c;
    return read(h.ready, &c, 1) == 1;
}

// Call once per helper, since the descriptors are closed but not reset. Closing go has to come
// before waitpid, as the helper may be waiting for exactly that. A helper ended by a signal gives
// 128 plus its number: SIGKILL (9) gives 137.
int Finish(Helper &h)
{
    close(h.go);
    close(h.ready);
    int status = 0;
    waitpid(h.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether another process could take the lock right now.
bool Free_For_Others(const char *name)
{
    // The attempt is made in a child with a time-out of 0, so it does not wait. The child never
    // releases: its exit lets the lock go again, and the probe leaves nothing held. A failure for
    // whatever reason counts as not free.
    pid_t pid = fork();
    if (pid == 0) {
        int handle = -1;
        _exit(Get_File_Lock(name, 0, handle) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// ---- JSON ----------------------------------------------------------------

using Json = Sandboxed;

TEST_F(Json, MissingOrEmptyFileIsEmptyDictionary)
{
    // Null stands for no file, "" for a file of zero bytes. The cast gives both list elements the
    // type const char *, without which the list's type could not be deduced.
    for (const char *content : {static_cast<const char *>(nullptr), ""}) {
        std::string path = kDir + "/p.json";
        unlink(path.c_str());
        if (content) Write_File(path, content);
        RAIIful_Json doc(Json_From_File(path.c_str()));
        ASSERT_NE(doc.Get(), nullptr);
        EXPECT_EQ(Text(doc.Get()), "{ }");
        EXPECT_EQ(Json_Dict_Add_Int(doc.Get(), "first", 1), 0) << "an entry can be added at once";
    }
    // The result is null here, not an empty dictionary, so a caller can tell "could not read" from
    // "nothing in it".
    RAIIful_Json doc(Json_From_File(kDir.c_str()));  // a folder can't be read at all
    EXPECT_EQ(doc.Get(), nullptr);
}

TEST_F(Json, DamagedFileIsKeptAsideAndReadsEmpty)
{
    const std::string path = kDir + "/download.json", aside = path + ".damaged";
    // Valid JSON counts as damage too when its top level is no dictionary, and so does anything
    // but white space or comments after a complete one. The case with a NUL gives its length, 7
    // characters and the NUL, since the string would otherwise end before it.
    const std::string damaged[] = {"{",
                                   "{\"a\": 1",
                                   "[1, 2]",
                                   "\"text\"",
                                   "42",
                                   "{\"a\":1} trailing",
                                   "{\"a\":1} {}",
                                   std::string("{\"a\":1}\0", 8),
                                   "\xff\xfe garbage"};
    for (const auto &bytes : damaged) {
        Write_File(path, bytes, 0600);
        RAIIful_Json doc(Json_From_File(path.c_str()));
        ASSERT_NE(doc.Get(), nullptr) << bytes;
        EXPECT_EQ(Text(doc.Get()), "{ }") << bytes;
        EXPECT_FALSE(Exists(path)) << bytes;
        EXPECT_EQ(Read_File(aside), bytes) << "the newest damage replaces an older copy";
        // The next write starts afresh.
        EXPECT_EQ(Json_To_File(path.c_str(), doc.Get()), 0);
        // The file holds the compact form "{}", while Json_To_String gives the spaced form "{ }";
        // the two are not interchangeable in comparisons.
        EXPECT_EQ(Read_File(path), "{}");
    }
    // White space after a document is no damage.
    Write_File(path, "{ \"a\": { \"status\": 2 } }\n\n");
    RAIIful_Json doc(Json_From_File(path.c_str()));
    // A found child is borrowed: it belongs to doc and is not freed here.
    T_JSON *entry = nullptr;
    ASSERT_EQ(Json_Dict_Find_Dict(doc.Get(), "a", &entry), 0);
    int32_t status = 0;
    EXPECT_EQ(Json_Dict_Find_Int(entry, "status", &status), 0);
    EXPECT_EQ(status, 2);
}

// The reader takes what json-c's own reader takes (so no file that read
// before is taken for damaged now), into the same values.
TEST_F(Json, LenientTextReadsAsJsonCReadsIt)
{
    const std::string path = kDir + "/download.json";
    // The enclosing dictionary counts as a level: nested(30) is 31 levels deep and still reads,
    // nested(31) is 32 and is taken for damage.
    auto nested = [](int levels) {
        return "{\"a\": " + std::string(levels, '[') + "1" + std::string(levels, ']') + "}";
    };
    struct Case {
        const char *what;
        std::string text;
        std::string written;  // empty: damaged, moved aside
    } cases[] = {
        {"comments", "/* a */ {\"a\": /* b */ 1} // c\n", "{\"a\":1}"},
        {"single quotes", "{'a': 'say \"hi\"'}", "{\"a\":\"say \\\"hi\\\"\"}"},
        {"trailing commas", "{\"a\": [1, 2,],}", "{\"a\":[1,2]}"},
        {"literals in any case", "{\"a\": TRUE, \"b\": Null, \"c\": nan, \"d\": -infinity}",
         "{\"a\":true,\"b\":null,\"c\":NaN,\"d\":-Infinity}"},
        {"lenient numbers", "{\"a\": 07e, \"b\": 01, \"c\": 2.5E-, \"d\": -0, \"e\": 99999999999999999999}",
         "{\"a\":07,\"b\":1,\"c\":2.5,\"d\":0,\"e\":18446744073709551615}"},
        {"escapes", "{\"a\": \"\\u00e9\\ud83d\\ude00\\ud83d\", \"k\\u0000ey\": \"\\/\"}",
         "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\",\"k\":\"/\"}"},
        {"a name twice", "{\"a\": 1, \"a\": 2}", "{\"a\":2}"},
        {"31 levels", nested(30), "{\"a\":" + std::string(30, '[') + "1" + std::string(30, ']') + "}"},
        {"32 levels", nested(31), ""},
        {"comment cut short", "{\"a\": 1} /* open", ""},
        {"two points", "{\"a\": 1.2.3}", ""},
        {"a sign alone", "{\"a\": -}", ""},
        {"a plus in front", "{\"a\": +1}", ""},
        {"unknown escape", "{\"a\": \"\\x\"}", ""},
        {"escaped single quote", "{'a': 'it\\'s'}", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy moved aside by an earlier case would make the Exists check below report damage
        // for a good text.
        unlink((path + ".damaged").c_str());
        Write_File(path, c.text);
        RAIIful_Json doc(Json_From_File(path.c_str()));
        ASSERT_NE(doc.Get(), nullptr);
        EXPECT_EQ(Exists(path + ".damaged"), c.written.empty());
        // Writing the document back shows what the reader understood, not the bytes it was given.
        // After damage the document is empty, so the file becomes "{}".
        ASSERT_EQ(Json_To_File(path.c_str(), doc.Get()), 0);
        EXPECT_EQ(Read_File(path), c.written.empty() ? "{}" : c.written);
    }
}

TEST(JsonDoc, ChildrenAreSharedByReference)
{
    RAIIful_Json doc(Json_Dict_Init());
    // A successful add hands the child to the document, which frees it in the end. The test keeps
    // using the pointer while the document holds the child, but must not free it.
    T_JSON *entry = Json_Dict_Init();
    ASSERT_EQ(Json_Dict_Add_Dict(doc.Get(), "box", entry), 0);
    EXPECT_EQ(Json_Dict_Add_Int(entry, "status", 0), 0);  // added after the hand-over: still shows
    T_JSON *list = Json_List_Init();
    ASSERT_EQ(Json_Dict_Add_List(doc.Get(), "list", list), 0);
    T_JSON *item = Json_Dict_Init();
    ASSERT_EQ(Json_List_Add_Dict(list, item), 0);
    EXPECT_EQ(Json_Dict_Add_Str(item, "name", "a/b \"q\""), 0);
    EXPECT_EQ(Text(doc.Get()), "{ \"box\": { \"status\": 0 }, \"list\": [ { \"name\": \"a/b \\\"q\\\"\" } ] }");

    // A found child is part of the document.
    T_JSON *found = nullptr;
    ASSERT_EQ(Json_Dict_Find_Dict(doc.Get(), "box", &found), 0);
    EXPECT_EQ(found, entry);
    EXPECT_EQ(Json_Dict_Add_Int(found, "status", 3), 0);  // replaces
    EXPECT_EQ(Json_Dict_Add_Int64(found, "pid", 1234), 0);
    int32_t status = 0;
    EXPECT_EQ(Json_Dict_Find_Int(entry, "status", &status), 0);
    EXPECT_EQ(status, 3);

    // Handing the same child over again frees nothing twice.
    EXPECT_EQ(Json_Dict_Add_Dict(doc.Get(), "box", entry), 0);
    // A dictionary accepts the same child again under the name it already has, but a list refuses
    // an item it already holds.
    EXPECT_NE(Json_List_Add_Dict(list, item), 0);
    EXPECT_EQ(Json_Dict_Add_Int(entry, "still", 1), 0);
    // A document inside itself would have no end when turned into text, so the add is refused.
    EXPECT_NE(Json_Dict_Add_Dict(doc.Get(), "self", doc.Get()), 0);

    // A refused hand-over leaves the child with the caller, still usable.
    T_JSON *orphan = Json_Dict_Init();
    EXPECT_NE(Json_Dict_Add_Dict(list, "x", orphan), 0);  // a list is no dictionary
    EXPECT_NE(Json_Dict_Add_Dict(nullptr, "x", orphan), 0);
    EXPECT_NE(Json_Dict_Add_List(doc.Get(), "x", orphan), 0);  // not a list
    EXPECT_EQ(Json_Dict_Add_Int(orphan, "k", 1), 0);
    // None of the three adds took orphan over, so this is its one free.
    Json_Free(orphan);

    // The document gives up the list and the item in it: neither pointer may be used from here on.
    EXPECT_EQ(Json_Dict_Remove(doc.Get(), "list"), 0);
    // Removing a name that isn't there counts as success.
    EXPECT_EQ(Json_Dict_Remove(doc.Get(), "absent"), 0);
    EXPECT_EQ(Text(doc.Get()), "{ \"box\": { \"status\": 3, \"pid\": 1234, \"still\": 1 } }");
    // The text belongs to the document and stays the same until a change:
    // neither another document's text nor a second call takes it over.
    const char *first = Json_To_String(doc.Get());
    RAIIful_Json other(Json_Dict_Init());
    ASSERT_EQ(Json_Dict_Add_Int(other.Get(), "other", 1), 0);
    const char *other_text = Json_To_String(other.Get());
    const char *again = Json_To_String(doc.Get());
    EXPECT_STREQ(first, "{ \"box\": { \"status\": 3, \"pid\": 1234, \"still\": 1 } }");
    EXPECT_STREQ(again, first);
    EXPECT_STREQ(other_text, "{ \"other\": 1 }");
}

TEST_F(Json, FindsCheckTheKindOfValue)
{
    const std::string path = kDir + "/kinds.json";
    Write_File(path,
               "{\"i\": 5, \"neg\": -2147483648, \"d\": 1.5, \"s\": \"7\", \"b\": true, \"n\": null, "
               "\"big\": 4294967296, \"huge\": 18446744073709551615, \"o\": {\"k\": 1}, \"l\": [1]}");
    RAIIful_Json doc(Json_From_File(path.c_str()));
    T_JSON *d = doc.Get();
    ASSERT_NE(d, nullptr);
    // The finds go by kind and range and do not convert text: "7" is no number and true is no
    // integer. 4294967296 is too big for 32 bits but fits 64; 18446744073709551615 is too big for
    // a signed 64-bit integer and can be had only as a double. Integers can also be read as
    // doubles.
    struct Case {
        const char *key;
        bool is_int, is_int64, is_double, is_dict;
    } cases[] = {
        {"i", true, true, true, false},    {"neg", true, true, true, false},       {"d", false, false, true, false},
        {"s", false, false, false, false}, {"b", false, false, false, false},      {"n", false, false, false, false},
        {"big", false, true, true, false}, {"huge", false, false, true, false},    {"o", false, false, false, true},
        {"l", false, false, false, false}, {"absent", false, false, false, false},
    };
    for (const auto &c : cases) {
        // 77 is no value in the file, so a find that fails but still writes its output shows up.
        int32_t i = 77;
        int64_t l = 77;
        double x = 77;
        T_JSON *child = nullptr;
        EXPECT_EQ(Json_Dict_Find_Int(d, c.key, &i) == 0, c.is_int) << c.key;
        EXPECT_EQ(Json_Dict_Find_Int64(d, c.key, &l) == 0, c.is_int64) << c.key;
        EXPECT_EQ(Json_Dict_Find_Double(d, c.key, &x) == 0, c.is_double) << c.key;
        EXPECT_EQ(Json_Dict_Find_Dict(d, c.key, &child) == 0, c.is_dict) << c.key;
        // A failed find leaves the value alone.
        if (!c.is_int) {
            EXPECT_EQ(i, 77) << c.key;
        }
        if (!c.is_int64) {
            EXPECT_EQ(l, 77) << c.key;
        }
        if (!c.is_double) {
            EXPECT_EQ(x, 77) << c.key;
        }
        if (!c.is_dict) {
            EXPECT_EQ(child, nullptr) << c.key;
        }
    }
    int32_t i = 0;
    int64_t l = 0;
    double x = 0;
    Json_Dict_Find_Int(d, "neg", &i);
    Json_Dict_Find_Int64(d, "big", &l);
    Json_Dict_Find_Double(d, "i", &x);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(l, 4294967296LL);
    EXPECT_EQ(x, 5.0);

    // A null document finds nothing; a remove in it does nothing.
    EXPECT_NE(Json_Dict_Find_Int(nullptr, "i", &i), 0);
    EXPECT_NE(Json_Dict_Find_Dict(nullptr, "o", nullptr), 0);
    EXPECT_EQ(Json_Dict_Remove(nullptr, "i"), 0);
    EXPECT_LT(Json_To_File(path.c_str(), nullptr), 0);
    Json_Free(nullptr);
}

TEST_F(Json, ToFileIsAtomicAndReadsBack)
{
    const std::string path = kDir + "/download.json";
    // The file starts out at 0600, and the same mode is expected after the write: a replacement
    // made with default permissions would open it to other users.
    Write_File(path, "{}", 0600);
    RAIIful_Json doc(Json_Dict_Init());
    T_JSON *entry = Json_Dict_Init();
    Json_Dict_Add_Dict(doc.Get(), "box", entry);
    Json_Dict_Add_Int(entry, "status", 0);
    // This value needs more than 32 bits, so it checks that the round trip doesn't cut it.
    Json_Dict_Add_Int64(entry, "start_time", 1700000000123LL);
    Json_Dict_Add_Double(entry, "download_now", 1048576.5);
    Json_Dict_Add_Bool(entry, "flag", 7);
    Json_Dict_Add_Str(entry, "path", "/usr/local/x");
    ASSERT_EQ(Json_To_File(path.c_str(), doc.Get()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The file is the only thing in the folder, so a leftover from the write would show up under
    // whatever name it had.
    EXPECT_EQ(pt::List_Dir(kDir), (std::vector<std::string>{"download.json"})) << "no temporary file left";

    RAIIful_Json back(Json_From_File(path.c_str()));
    EXPECT_EQ(Text(back.Get()), Text(doc.Get()));
    // A missing parent folder is not created; the write fails with a negative value.
    EXPECT_LT(Json_To_File((kDir + "/no/such/dir/x.json").c_str(), doc.Get()), 0);
}

TEST_F(Json, DoublesReadBackAsWritten)
{
    // A speed of now/0 seconds is infinite: the file must still read back,
    // not be taken for damage and moved aside mid-install.
    const std::string path = kDir + "/d.json";
    // The text has as many digits as it takes to read back the same double: 0.7 stays short, 0.1 +
    // 0.2 needs 17 digits. A whole number keeps its ".0", which marks it as a double and not an
    // integer. Infinity and NaN are not standard JSON, but this reader takes them.
    struct Case {
        double value;
        const char *text;
    } cases[] = {{0.7, "0.7"},
                 {0.0, "0.0"},
                 {3.0, "3.0"},
                 {1048576.5, "1048576.5"},
                 {1e300, "1e+300"},
                 {0.1 + 0.2, "0.30000000000000004"},
                 {HUGE_VAL, "Infinity"},
                 {-HUGE_VAL, "-Infinity"},
                 {NAN, "NaN"}};
    for (const auto &c : cases) {
        RAIIful_Json doc(Json_Dict_Init());
        ASSERT_EQ(Json_Dict_Add_Double(doc.Get(), "v", c.value), 0);
        EXPECT_EQ(Text(doc.Get()), std::string("{ \"v\": ") + c.text + " }");
        ASSERT_EQ(Json_To_File(path.c_str(), doc.Get()), 0);
        RAIIful_Json back(Json_From_File(path.c_str()));
        double v = 0;
        ASSERT_EQ(Json_Dict_Find_Double(back.Get(), "v", &v), 0) << c.text;
        // NaN is not equal even to itself, so EXPECT_EQ could not pass for it.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(v));
        } else {
            EXPECT_EQ(v, c.value) << c.text;
        }
        EXPECT_FALSE(Exists(path + ".damaged")) << c.text;
    }
}

// ---- Locks ---------------------------------------------------------------

using Lock = Sandboxed;

TEST_F(Lock, ExcludesOtherProcessesAndTimesOutWithoutSpinning)
{
    const char *name = "korvane_linux_lxc";
    // The exit code names the step that failed: 2 for the lock, 3 for the ready byte (in
    // Signal_And_Wait), 4 for a handle not reset to -1 by the release.
    Helper holder = Spawn([&](int ready, int go) {
        int handle = -1;
        if (Get_File_Lock(name, 15000, handle) != 0) _exit(2);
        Signal_And_Wait(ready, go);
        Release_File_Lock(handle);
        if (handle != -1) _exit(4);
    });
    ASSERT_TRUE(Wait_Ready(holder));

    // The waiter blocks for its whole time-out and uses next to no CPU.
    pid_t waiter = fork();
    if (waiter == 0) {
        // Starting at 42 proves that a failed attempt sets the handle to -1 itself.
        int handle = 42;
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int rc = Get_File_Lock(name, 1000, handle);
        clock_gettime(CLOCK_MONOTONIC, &b);
        // The nanosecond part may be negative and still adds up: from 10.9 s to 12.0 s gives 2000
        // - 900 = 1100 ms. The limit of 995 leaves a little room for rounding.
        long waited_ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
        _exit(rc == 0 ? 10 : handle != -1 ? 11 : waited_ms < 995 ? 12 : 0);
    }
    int status = 0;
    rusage use{};
    // wait4 reports the CPU time of this one child, so the holder and the test itself don't count.
    ASSERT_EQ(wait4(waiter, &status, 0, &use), waiter);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: got a held lock, 11: handle not -1, 12: returned early";
    long cpu_ms =
        (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
    EXPECT_LT(cpu_ms, 300) << "a wait of 1000 ms must sleep, not spin";

    // The waiter that gave up must not have disturbed the holder's lock.
    EXPECT_FALSE(Free_For_Others(name));
    EXPECT_EQ(Finish(holder), 0);
    EXPECT_TRUE(Free_For_Others(name));

    // A waiter gets the lock as soon as the holder lets it go.
    Helper second = Spawn([&](int ready, int go) {
        int handle = -1;
        if (Get_File_Lock(name, 15000, handle) != 0) _exit(2);
        Signal_And_Wait(ready, go);
    });
    ASSERT_TRUE(Wait_Ready(second));
    // It does not matter whether late is already waiting when second ends: it either gets the lock
    // on that release or finds it free.
    pid_t late = fork();
    if (late == 0) {
        close(second.go);  // or second would wait for us too
        int handle = -1;
        _exit(Get_File_Lock(name, 15000, handle) == 0 ? 0 : 1);
    }
    EXPECT_EQ(Finish(second), 0);  // ends without releasing: the kernel does
    ASSERT_EQ(waitpid(late, &status, 0), late);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Lock, ForkedChildKeepsTheLockAfterTheParentExits)
{
    // Like install: take the progress-file lock, fork, the parent exits.
    const char *name = "/usr/local/Vantmere/pellucor/etc/download.json";
    // Without this the orphan would pass to another reaper, and the waitpid for installer below
    // would fail, as it would be no child of the test.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned child comes back to us
    // pidpipe brings back the pid of a grandchild the test did not fork itself; gopipe keeps that
    // grandchild alive until the test has looked at the lock.
    int pidpipe[2], gopipe[2];
    ASSERT_EQ(pipe2(pidpipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(gopipe, O_CLOEXEC), 0);
    pid_t request = fork();
    if (request == 0) {
        close(pidpipe[0]);
        close(gopipe[1]);
        int handle = -1;
        if (Get_File_Lock(name, 15000, handle) != 0) _exit(2);
        pid_t installer = fork();
        // The installer never asks for the lock. All it has is the descriptor inherited from
        // request, and that must be enough to keep the lock held.
        if (installer == 0) {
            char c;
            while (read(gopipe[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        if (write(pidpipe[1], &installer, sizeof installer) != sizeof installer) _exit(3);
        _exit(0);  // no release
    }
    close(pidpipe[1]);
    close(gopipe[0]);
    pid_t installer = -1;
    ASSERT_EQ(read(pidpipe[0], &installer, sizeof installer), static_cast<ssize_t>(sizeof installer));
    int status = 0;
    // Once request is reaped, only the installer can be holding the lock, so the checks that
    // follow are about the inherited copy alone.
    ASSERT_EQ(waitpid(request, &status, 0), request);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_FALSE(Free_For_Others(name)) << "the installer still holds it";
    int handle = 42;
    EXPECT_NE(Get_File_Lock(name, 100, handle), 0);
    EXPECT_EQ(handle, -1);

    // Killed, the holder leaves nothing held.
    ASSERT_EQ(kill(installer, SIGKILL), 0);
    // Waiting for the end first means the killed process has closed its descriptors, so the probe
    // cannot run ahead of it.
    ASSERT_EQ(waitpid(installer, &status, 0), installer);
    EXPECT_TRUE(Free_For_Others(name));
    // Closed only now: the end of this pipe would have let the installer exit by itself before it
    // was killed.
    close(gopipe[1]);
    close(pidpipe[0]);
}

TEST_F(Lock, ReleaseUnlocksEvenWhileAForkedCopyLives)
{
    // A process forked while the lock is held (as LXC's monitor is) keeps a
    // copy of the descriptor; releasing must still free the lock.
    const char *name = "korvane_linux_lxc";
    int handle = -1;
    ASSERT_EQ(Get_File_Lock(name, 1000, handle), 0);
    // A program started by exec does not carry the lock along; a plain fork, as in the next step,
    // does.
    EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    Helper copy = Spawn([&](int ready, int go) { Signal_And_Wait(ready, go); });
    ASSERT_TRUE(Wait_Ready(copy));
    // Closing this process's descriptor alone would leave the lock alive through the helper's
    // copy, so the probe passes only if the release really unlocks.
    Release_File_Lock(handle);
    EXPECT_EQ(handle, -1);
    EXPECT_TRUE(Free_For_Others(name));
    EXPECT_EQ(Finish(copy), 0);
}

TEST_F(Lock, ScopedLock)
{
    const char *name = "korvane_linux_lxc";
    {
        // The inner block ends this object's life while the test goes on: the probe after the
        // brace shows that the destructor released the lock.
        RAIIful::Lock lock;
        EXPECT_FALSE(lock.Held());
        ASSERT_EQ(lock.Get(name), 0);
        EXPECT_TRUE(lock.Held());
        // The second Get fails at no cost to the first: the lock is still held afterwards, as the
        // next probe checks.
        EXPECT_LT(lock.Get(name), 0) << "already held by this object";
        EXPECT_FALSE(Free_For_Others(name));
        // The child has a copy of lock too. Its _exit skips destructors, so that copy cannot
        // release the lock under the parent.
        pid_t other = fork();
        if (other == 0) {
            RAIIful::Lock mine;
            _exit(mine.Get(name, 200) < 0 && !mine.Held() ? 0 : 1);
        }
        int status = 0;
        waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(Free_For_Others(name));
    RAIIful::Lock lock;
    ASSERT_EQ(lock.Get(name), 0);
    lock.Release();
    EXPECT_FALSE(lock.Held());
    EXPECT_TRUE(Free_For_Others(name));
}

TEST_F(Lock, AnyNameMapsToItsOwnFileInTheLockFolder)
{
    // The two differ only in their 301st character. A file name can have at most 255 bytes, so a
    // mapping that just cut names short would give both the same lock.
    const std::string long_a = std::string(300, 'x') + "a", long_b = std::string(300, 'x') + "b";
    // The names with a slash or a percent sign check that escaping is unambiguous: if a slash were
    // written as %2f and the percent sign left as it is, "a/b" and "a%2fb" would share a file.
    const std::string names[] = {"korvane_linux_lxc",
                                 "/usr/local/Vantmere/pellucor/etc/download.json",
                                 "../../../etc/passwd",
                                 "a/b",
                                 "a%2fb",
                                 "a%2Fb",
                                 ".hidden",
                                 "x y\n\t\xff",
                                 long_a,
                                 long_b,
                                 "%sha256-x"};
    // The handles stay open until all names are checked. With a time-out of 0, two names sharing a
    // file would make the later attempt fail instead of going unnoticed.
    std::vector<int> handles;
    for (const auto &n : names) {
        int h = -1;
        // Held together: every name is its own lock.
        EXPECT_EQ(Get_File_Lock(n.c_str(), 0, h), 0) << n;
        handles.push_back(h);
    }
    for (const auto &n : names) EXPECT_FALSE(Free_For_Others(n.c_str())) << n;
    // Nothing outside the lock folder, one plain file per name inside it.
    EXPECT_EQ(pt::List_Dir("/run/pellucor"), std::vector<std::string>{"locks"});
    std::vector<std::string> files = pt::List_Dir(FILE_LOCK_DIR);
    // As many files as names: no two names share one, and none left an extra file behind.
    EXPECT_EQ(files.size(), std::size(names));
    struct stat st {};
    for (const auto &f : files) {
        EXPECT_EQ(lstat((std::string(FILE_LOCK_DIR "/") + f).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_LE(f.size(), 255u) << f;
    }
    ASSERT_EQ(stat(FILE_LOCK_DIR, &st), 0);
    // No permission bit for group or others may be set on the folder.
    EXPECT_EQ(st.st_mode & 077, 0u) << "root's alone";
    for (int &h : handles) Release_File_Lock(h);
    for (const auto &n : names) EXPECT_TRUE(Free_For_Others(n.c_str())) << n;

    int h = 42;
    // An empty name is refused, and the handle is set to -1 as after other failures.
    EXPECT_NE(Get_File_Lock("", 0, h), 0);
    EXPECT_EQ(h, -1);
}

// The folder above the lock folder must be root's, and nobody else may
// write in it: whoever could would swap the lock folder at will. A lock
// folder that is not root's alone (another's, open to writes, a link) holds
// no lock of ours: it is put aside and made anew, so that whoever owns it
// can't keep the app's locks from it, whatever they hold in it.
TEST_F(Lock, FolderThatIsNotRootsAloneIsReplaced)
{
    struct Case {
        const char *what;
        uid_t parent_owner;
        mode_t parent_mode;
        uid_t owner;
        mode_t mode;
        bool link;  // the lock folder a link to a folder as given
        bool used;  // the folder as it was
        bool replaced;
    } cases[] = {
        {"root's alone", 0, 0700, 0, 0700, false, true, false},
        {"others may only read", 0, 0755, 0, 0755, false, true, false},
        {"a user's, open to all", 0, 0755, 1000, 0777, false, false, true},
        {"a user's", 0, 0755, 1000, 0700, false, false, true},
        {"writable by others", 0, 0700, 0, 01777, false, false, true},
        {"writable by its group", 0, 0700, 0, 0770, false, false, true},
        {"a link", 0, 0700, 0, 0700, true, false, true},
        {"above it a user's", 1000, 0700, 0, 0700, false, false, false},
        {"above it writable by others", 0, 0777, 0, 0700, false, false, false},
    };
    const std::string parent = "/run/pellucor", real = parent + "/real";
    const std::string file = std::string(FILE_LOCK_DIR) + "/korvane_linux_lxc.lock";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Run({"rm", "-rf", FILE_LOCK_DIR, real, parent + "/" FILE_LOCK_NAME ".reclaim"});
        ASSERT_EQ(chown(parent.c_str(), c.parent_owner, 0), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
        const std::string folder = c.link ? real : FILE_LOCK_DIR;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.link) {
            ASSERT_EQ(symlink(real.c_str(), FILE_LOCK_DIR), 0);
        }
        const ino_t before = Inode(folder);
        // The folder's owner holds the lock file in it, as the app would.
        Helper holder = Spawn([&](int ready, int go) {
            if (c.owner != 0 && (setgid(c.owner) != 0 || setuid(c.owner) != 0)) _exit(2);
            int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(2);
            Signal_And_Wait(ready, go);
        });
        ASSERT_TRUE(Wait_Ready(holder));

        int handle = 42;
        int rc = Get_File_Lock("korvane_linux_lxc", 0, handle);
        const bool got = rc == 0;
        EXPECT_EQ(got, c.replaced) << rc;
        if (c.used) {
            EXPECT_EQ(rc, -ETIMEDOUT) << "the folder's lock is the holder's";
        }
        EXPECT_EQ(handle != -1, got);
        if (c.replaced) {
            // A folder of root's alone in its place, the old one gone.
            struct stat st = Lstat(FILE_LOCK_DIR);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_NE(st.st_ino, before);
            EXPECT_EQ(List_Dir(FILE_LOCK_DIR), std::vector<std::string>{"korvane_linux_lxc.lock"});
            EXPECT_FALSE(Free_For_Others("korvane_linux_lxc"));
            std::vector<std::string> left = List_Dir(parent);
            left.erase(std::remove(left.begin(), left.end(), "real"), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{FILE_LOCK_NAME, FILE_LOCK_NAME ".reclaim"}));
            if (c.link) {
                EXPECT_EQ(Inode(real), before) << "the folder the link named is left alone";
            }
        } else if (!c.used) {
            EXPECT_EQ(rc, -EPERM);
            EXPECT_EQ(Inode(folder), before);
        }
        Release_File_Lock(handle);
        EXPECT_EQ(Finish(holder), 0);
    }
}
