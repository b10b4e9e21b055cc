#include "install/huge_buffer.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t kHuge = size_t{2} << 20;

// Before every pointer handed out: how it was made. A big buffer keeps one
// small page below its aligned start for this. Sixteen bytes, which keeps
// malloc's alignment.
struct alignas(16) Head {
    size_t length;  // the mapping from the head's page on; 0: from malloc
};

size_t Page_Size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

Head *Head_Of(void *p) { return static_cast<Head *>(p) - 1; }

}  // namespace

void *Huge_Alloc(size_t size)
{
    const size_t page = Page_Size();
    if (size == 0 || page == 0 || page > kHuge) return nullptr;
    size_t body = (size + page - 1) & ~(page - 1);
    if (body < size || body > SIZE_MAX - kHuge - page) return nullptr;
    // Room to find a 2 MiB boundary with a page free below it.
    size_t reserve = body + kHuge + page;
    void *mapped = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t start = (base + page + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
    uintptr_t head_page = start - page;
    uintptr_t end = start + body;
    // Only the head's page and the body stay mapped.
    if (head_page > base) munmap(mapped, head_page - base);
    if (base + reserve > end) munmap(reinterpret_cast<void *>(end), base + reserve - end);
    if (body >= kHuge) madvise(reinterpret_cast<void *>(start), body & ~(kHuge - 1), MADV_HUGEPAGE);
    void *p = reinterpret_cast<void *>(start);
    *Head_Of(p) = Head{end - head_page};
    return p;
}

void Huge_Free(void *p)
{
    if (!p) return;
    Head *head = Head_Of(p);
    munmap(reinterpret_cast<char *>(p) - Page_Size(), head->length);
}

namespace {

void *Xz_Alloc(void *, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    size_t total = count * size;
    if (total >= kXzHugeFrom) return Huge_Alloc(total);
    void *block = malloc(total + sizeof(Head));
    if (!block) return nullptr;
    void *p = static_cast<Head *>(block) + 1;
    *Head_Of(p) = Head{0};
    return p;
}

void Xz_Free(void *, void *p)
{
    if (!p) return;
    if (Head_Of(p)->length == 0)
        free(Head_Of(p));
    else
        Huge_Free(p);
}

}  // namespace

const lzma_allocator kXzAllocator = {Xz_Alloc, Xz_Free, nullptr};
