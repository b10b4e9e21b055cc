// The custom allocator is of zstd's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include "backup/zstd_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace backup {

namespace {

// The disk is set to work on what was written every kKick bytes, so that the
// sync at the end has little left to do.
constexpr off_t kKick = 8 << 20;
// From this size on a buffer is of huge pages (aligned to them).
constexpr size_t kHuge = 2 << 20;
// Every block starts with its size and kind, in a header that keeps the
// caller's data aligned to 64 bytes.
constexpr size_t kHeader = 64;

struct Header {
    size_t length;  // mapped (whole mapping) or 0: from malloc
};

void *Allocate(void *, size_t size)
{
    if (size + kHeader < kHuge) {
        void *p = malloc(size + kHeader);
        if (!p) return nullptr;
        static_cast<Header *>(p)->length = 0;
        return static_cast<char *>(p) + kHeader;
    }
    // A mapping aligned to a huge page: one more huge page, the ends given
    // back.
    const size_t length = (size + kHeader + kHuge - 1) / kHuge * kHuge;
    void *raw = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(raw, aligned - start);
    if (start + kHuge > aligned) munmap(reinterpret_cast<void *>(aligned + length), start + kHuge - aligned);
    void *p = reinterpret_cast<void *>(aligned);
    // Only advice: without huge pages the buffer works as well.
    (void)madvise(p, length, MADV_HUGEPAGE);
    static_cast<Header *>(p)->length = length;
    return static_cast<char *>(p) + kHeader;
}

void Release(void *, void *address)
{
    if (!address) return;
    void *p = static_cast<char *>(address) - kHeader;
    const size_t length = static_cast<Header *>(p)->length;
    if (length == 0)
        free(p);
    else
        munmap(p, length);
}

}  // namespace

Zstd_Output::Zstd_Output(int fd, int threads, int level) : fd_(fd)
{
    const ZSTD_customMem memory = {Allocate, Release, nullptr};
    cctx_ = ZSTD_createCCtx_advanced(memory);
    if (!cctx_) {
        ready_ = -ENOMEM;
        return;
    }
    // A frame as libarchive's own zstd filter writes it: no content
    // checksum (the listing's digests cover every member).
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level > 0 ? level : 3)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 0)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, threads > 1 ? threads : 0)))
        ready_ = -EINVAL;
    out_.resize(ZSTD_CStreamOutSize() * 8);
}

Zstd_Output::~Zstd_Output() { ZSTD_freeCCtx(cctx_); }

int Zstd_Output::Put(archive *a, const char *data, size_t size)
{
    for (size_t left = size; left > 0;) {
        ssize_t n = write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "Write error");
            return -1;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    written_ += static_cast<off_t>(size);
    if (written_ - kicked_ >= kKick) {
        // Only a start: a failure here shows at the sync.
        (void)sync_file_range(fd_, kicked_, written_ - kicked_, SYNC_FILE_RANGE_WRITE);
        kicked_ = written_;
    }
    return 0;
}

int Zstd_Output::Compress(archive *a, const void *buffer, size_t size, ZSTD_EndDirective how)
{
    ZSTD_inBuffer in = {buffer, size, 0};
    for (;;) {
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        const size_t left = ZSTD_compressStream2(cctx_, &out, &in, how);
        if (ZSTD_isError(left)) {
            archive_set_error(a, EIO, "zstd: %s", ZSTD_getErrorName(left));
            return -1;
        }
        if (out.pos > 0 && Put(a, out_.data(), out.pos) != 0) return -1;
        const bool done = how == ZSTD_e_end ? left == 0 : in.pos == in.size;
        if (done) return 0;
    }
}

la_ssize_t Zstd_Output::Write(archive *a, void *self, const void *buffer, size_t size)
{
    auto *z = static_cast<Zstd_Output *>(self);
    if (z->Compress(a, buffer, size, ZSTD_e_continue) != 0) return -1;
    return static_cast<la_ssize_t>(size);
}

int Zstd_Output::Finish(archive *a) { return Compress(a, nullptr, 0, ZSTD_e_end); }

}  // namespace backup
