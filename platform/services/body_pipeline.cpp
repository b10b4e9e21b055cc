/*
 * Passes a body through an 8 MiB ring to up to three threads: one writes it to a file, the others
 * compute MD5 and SHA-256. The receiving thread asks Room for free space, fills it and calls
 * Commit, which moves head_; each thread follows with its own tail, and space is free again once
 * the slowest active tail has passed it. Positions count bytes from the body's start and never
 * wrap; only the index into the ring does. The calls run Start, Add_Kept if bytes were kept, Add,
 * then Finish, from one thread.
 */
#include "body_pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

Body_Pipeline::~Body_Pipeline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandon_ = true;
    }
    // Sent whatever waiting_ says, so that a sleeping thread sees abandon_; one in the middle of
    // Pass finishes that span first.
    bytes_cv_.notify_all();
    for (Stage &s : stages_)
        if (s.thread.joinable()) s.thread.join();
}

bool Body_Pipeline::Start(bool md5, bool sha256, int fd, char *error, size_t error_size)
{
    ring_.reset(new (std::nothrow) unsigned char[kRing]);
    if (!ring_) {
        snprintf(error, error_size, "out of memory for the body's ring");
        return false;
    }
    // The order must match kMd5 and kSha256, which index this array and stages_ alike.
    const EVP_MD *kinds[] = {md5 ? EVP_md5() : nullptr, sha256 ? EVP_sha256() : nullptr};
    for (int i : {kMd5, kSha256}) {
        if (!kinds[i]) continue;
        stages_[i].ctx.reset(EVP_MD_CTX_new());
        if (!stages_[i].ctx || EVP_DigestInit_ex(stages_[i].ctx.get(), kinds[i], nullptr) != 1) {
            snprintf(error, error_size, "the body's digests can't be set up");
            return false;
        }
        stages_[i].active = true;
    }
    // The descriptor stays the caller's: it is not closed here and must stay open until the
    // threads have been joined.
    stages_[kWriter].fd = fd;
    stages_[kWriter].active = fd >= 0;
    try {
        for (Stage &s : stages_)
            if (s.active) s.thread = std::thread(&Body_Pipeline::Run, this, &s);
    } catch (const std::system_error &e) {
        snprintf(error, error_size, "no thread for the body: %s", e.what());
        return false;
    }
    return true;
}

// Handles n bytes at body position from, which Run has cut so that they don't cross the ring's
// end. It runs without the lock, as the stage's unmoved tail keeps Room from giving these bytes
// away.
bool Body_Pipeline::Pass(Stage *stage, uint64_t from, size_t n)
{
    const unsigned char *at = ring_.get() + from % kRing;
    if (stage->ctx) {
        if (EVP_DigestUpdate(stage->ctx.get(), at, n) == 1) return true;
        stage->error = EIO;
        return false;
    }
    // The kept part is in the file already.
    size_t skip = from < kept_ ? static_cast<size_t>(std::min<uint64_t>(kept_ - from, n)) : 0;
    // A span may straddle the kept part: with kept_ 1,500,000, from 1,048,576 and n 1,048,576, the
    // first 451,424 bytes are skipped and the rest is written.
    for (size_t done = skip; done < n;) {
        ssize_t w = write(stage->fd, at + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            stage->error = errno;
            // The stage's own error is read after the join; this flag, under the lock, is what
            // lets Add stop the transfer early.
            std::lock_guard<std::mutex> lock(mutex_);
            write_failed_ = true;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

void Body_Pipeline::Run(Stage *stage)
{
    bool ok = true;
    for (;;) {
        uint64_t from;
        size_t n;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waiting_;
            bytes_cv_.wait(lock, [&] { return abandon_ || closing_ || head_ > stage->tail; });
            --waiting_;
            // With closing_ set, the thread goes on until its tail meets head_; abandon_ drops
            // what is left.
            if (abandon_ || head_ == stage->tail) return;
            from = stage->tail;
            // The last bound stops at the ring's end: from 8,000,000 with head_ 9,000,000 gives
            // 388,608 bytes, and the next round starts at index 0.
            n = static_cast<size_t>(std::min<uint64_t>({head_ - from, kSpan, kRing - from % kRing}));
        }
        // The bytes stay as they are until this stage lets them go; after a
        // failure it only lets them go.
        if (ok) ok = Pass(stage, from, n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Moves on after a failure too; otherwise Room would wait for ever once the ring was
            // full.
            stage->tail = from + n;
        }
        room_cv_.notify_one();
    }
}

size_t Body_Pipeline::Room(unsigned char **at)
{
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t slowest = head_;
    room_cv_.wait(lock, [&] {
        slowest = head_;
        // Inactive stages keep tail 0 and would block the ring for good if they counted.
        for (const Stage &s : stages_)
            if (s.active) slowest = std::min(slowest, s.tail);
        return head_ - slowest < kRing;
    });
    *at = ring_.get() + head_ % kRing;
    // With head_ at 10 MiB and the slowest tail at 5 MiB, 3 MiB are free and 6 MiB remain to the
    // ring's end, so 3 MiB are returned. The space can't shrink before Commit, since other threads
    // only move tails forward.
    return static_cast<size_t>(std::min<uint64_t>(kRing - (head_ - slowest), kRing - head_ % kRing));
}

void Body_Pipeline::Commit(size_t n)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        head_ += n;
        // Read under the lock, so no wakeup is lost: a thread not counted here checks head_ again
        // before it sleeps.
        wake = waiting_ > 0;
    }
    // Only a thread that has run out of bytes needs telling.
    if (wake) bytes_cv_.notify_all();
}

bool Body_Pipeline::Add(const void *data, size_t n)
{
    const unsigned char *from = static_cast<const unsigned char *>(data);
    while (n > 0) {
        unsigned char *at;
        size_t part = std::min(n, Room(&at));
        memcpy(at, from, part);
        Commit(part);
        from += part;
        n -= part;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed digest doesn't show here, only in Finish.
    return !write_failed_;
}

bool Body_Pipeline::Add_Kept(int fd, long long length, char *error, size_t error_size)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the first Commit, so the writer can't take a kept byte for a new one.
        kept_ = static_cast<uint64_t>(length);
    }
    posix_fadvise(fd, 0, length, POSIX_FADV_SEQUENTIAL);
    for (long long at = 0; at < length;) {
        unsigned char *to;
        size_t want = static_cast<size_t>(std::min<long long>(length - at, static_cast<long long>(Room(&to))));
        // pread doesn't move the file position, so the writer on the same file still starts where
        // the caller set it.
        ssize_t n = pread(fd, to, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            snprintf(error, error_size, "reading the kept part of the body: %s",
                     n < 0 ? strerror(errno) : "the file is shorter");
            return false;
        }
        Commit(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

bool Body_Pipeline::Finish(unsigned char md5[kMd5Size], unsigned char sha256[kSha256Size], char *error,
                           size_t error_size)
{
    if (!ring_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    bytes_cv_.notify_all();
    for (Stage &s : stages_)
        if (s.thread.joinable()) s.thread.join();
    // A write failure is reported ahead of the digests, whose outputs are then left untouched.
    if (stages_[kWriter].error) {
        snprintf(error, error_size, "%s", strerror(stages_[kWriter].error));
        return false;
    }
    unsigned char *out[] = {md5, sha256};
    const unsigned int sizes[] = {kMd5Size, kSha256Size};
    for (int i : {kMd5, kSha256}) {
        unsigned int len = 0;
        if (!stages_[i].active) continue;
        // tail reaches head_ even for a digest that failed, so error is checked too. head_ needs
        // no lock here, as the threads have ended.
        if (stages_[i].error || stages_[i].tail != head_ ||
            EVP_DigestFinal_ex(stages_[i].ctx.get(), out[i], &len) != 1 || len != sizes[i]) {
            snprintf(error, error_size, "the body's digests could not be computed");
            return false;
        }
    }
    return true;
}
