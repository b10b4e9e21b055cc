// The unpack's big buffers: zeroed, aligned as promised, on huge pages where
// the kernel has them, and handed back whole.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/huge_buffer.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

bool Mapped(const void *p)
{
    unsigned char in_core;
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095});
    return mincore(page, 4096, &in_core) == 0 || errno != ENOMEM;
}

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string Flags_Of(const void *p)
{
    std::ifstream smaps("/proc/self/smaps");
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t lo, hi;
        char dash;
        std::istringstream head(line);
        if (line.find(':') > line.find(' ') && (head >> std::hex >> lo >> dash >> hi) && dash == '-')
            inside = lo <= at && at < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

TEST(Huge_Buffer, EverySizeIsZeroedAlignedAndGivenBackWhole)
{
    const bool thp = access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
    for (size_t size :
         {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 4096, 33 * kMiB}) {
        SCOPED_TRACE(size);
        auto *p = static_cast<unsigned char *>(Huge_Alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::vector<unsigned char> zero(size, 0);
        EXPECT_EQ(memcmp(p, zero.data(), size), 0);
        memset(p, 0xa5, size);  // every byte writable
        if (size >= 2 * kMiB) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
            if (thp) {
                EXPECT_NE(Flags_Of(p).find(" hg"), std::string::npos) << Flags_Of(p);
            }
        }
        const unsigned char *last = p + size - 1;
        Huge_Free(p);
        EXPECT_FALSE(Mapped(p - 1));  // the head's page
        EXPECT_FALSE(Mapped(p));
        EXPECT_FALSE(Mapped(last));
    }
    Huge_Free(nullptr);
}

TEST(Huge_Buffer, TheDecoderAllocatorTakesBackWhatItGave)
{
    // Small ones come from malloc, big ones are mapped: each goes back its
    // own way (the sanitizers see a mismatch).
    for (size_t size : {size_t{24}, kXzHugeFrom - 1, kXzHugeFrom, 9 * kMiB}) {
        SCOPED_TRACE(size);
        auto *p = static_cast<unsigned char *>(kXzAllocator.alloc(kXzAllocator.opaque, 1, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        memset(p, 0x5a, size);
        kXzAllocator.free(kXzAllocator.opaque, p);
        if (size >= kXzHugeFrom) {
            EXPECT_FALSE(Mapped(p));
        }
    }
    EXPECT_EQ(kXzAllocator.alloc(kXzAllocator.opaque, SIZE_MAX / 2, 4), nullptr);
    kXzAllocator.free(kXzAllocator.opaque, nullptr);
}

}  // namespace
