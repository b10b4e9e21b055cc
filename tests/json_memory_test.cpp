// JSON documents read while memory runs out: every allocation of a read
// fails in turn, json-c's own included (malloc itself fails here, so this
// file is its own test program).
#include <errno.h>
#include <stdlib.h>

#include <string>

#include "harness.h"
#include "json_doc.h"

namespace {

// The countdown-th allocation from now on fails (-1: none does).
long g_fail_countdown = -1;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace {

bool Fail_Now() { return g_fail_countdown >= 0 && g_fail_countdown-- == 0; }

}  // namespace

// glibc's own allocator underneath, so free() and everything else stay its own.
extern "C" void *malloc(size_t size) noexcept
{
    if (Fail_Now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    if (Fail_Now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size) noexcept
{
    if (Fail_Now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}

#endif

namespace {

const std::string kPath = "/usr/local/Vantmere/pellucor/etc/download.json";

// Many containers, so that the document's tables grow while it is read.
std::string Progress_Of_Many()
{
    std::string text = "{";
    for (int i = 0; i < 14; ++i) {
        text += (i ? ", \"box" : "\"box") + std::to_string(i) +
                "\": {\"download_now\": 1048576.5, \"download_total\": 2147483648.0, \"last_time\": 1700000000, "
                "\"download_speed\": 0.7, \"estimated_time\": -1, \"start_time\": 1700000000, \"status\": 0, "
                "\"pid\": " +
                std::to_string(4000 + i) + ", \"pid_start\": 123456789}";
    }
    return text + "}\n";
}

}  // namespace

class Json_Memory : public Sandboxed {};

// Out of memory anywhere in a read: no document, or the whole one; the file
// stays where it is, as it was, and is never taken for damaged.
TEST_F(Json_Memory, ReadFailsAloneAndLeavesTheFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer owns malloc: no allocation failure can be injected";
#endif
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"progress of many containers", Progress_Of_Many()},
        {"every kind of value",
         "{\"s\": \"a\\\"b\\u00e9\\ud83d\\ude00\", \"l\": [1, -2, 3.5, true, null, [], {}], "
         "\"n\": {\"x\": NaN, \"y\": -Infinity, \"z\": 18446744073709551615}}"},
        {"lenient spellings", "/* kept */ {'a': 07e, \"b\": [1, 2,], \"c\": TRUE, // note\n \"d\": {\"e\": 1e+},}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Write_File(kPath, c.text);
        RAIIful_Json whole(Json_From_File(kPath.c_str()));
        ASSERT_NE(whole.Get(), nullptr);
        const std::string expected = Json_To_String(whole.Get());
        ASSERT_NE(expected, "{ }");
        bool finished = false;
        for (long n = 0; n < 100000 && !finished; ++n) {
            pt::Write_File(kPath, c.text);
            g_fail_countdown = n;
            T_JSON *doc = Json_From_File(kPath.c_str());
            bool injected = g_fail_countdown < 0;
            g_fail_countdown = -1;
            RAIIful_Json held(doc);
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_FALSE(pt::Exists(kPath + ".damaged"));
            EXPECT_EQ(pt::Read_File(kPath), c.text);
            if (doc) {
                EXPECT_EQ(Json_To_String(doc), expected);
            }
            finished = !injected;
            if (finished) {
                EXPECT_NE(doc, nullptr);
            }
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_TRUE(finished) << "never ran to the end";
    }
}
