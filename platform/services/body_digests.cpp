/*
 * Hashes a byte stream with MD5, SHA-256 or both, one thread per digest, while the caller goes on
 * receiving. The caller's thread copies bytes into a ring of eight 1 MiB blocks and publishes each
 * full one; the threads read the same block, which is refilled once the slower has counted it as
 * done. mutex_ guards the counters and flags, and those counters alone decide who may touch a
 * block's bytes. Start comes first, then Add_File for a kept beginning, then Add and Finish, from
 * one thread.
 */
#include "body_digests.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

Body_Digests::~Body_Digests()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abandon_ = true;
    }
    published_cv_.notify_all();
    // The threads use this object's members, so they must end before those are destroyed.
    // joinable() passes over digests not asked for and threads that Finish has already joined.
    for (Worker &w : workers_)
        if (w.thread.joinable()) w.thread.join();
}

bool Body_Digests::Start(bool md5, bool sha256, char *error, size_t error_size)
{
    const EVP_MD *kinds[kDigests] = {md5 ? EVP_md5() : nullptr, sha256 ? EVP_sha256() : nullptr};
    blocks_.reset(new (std::nothrow) unsigned char[kBlocks * kBlockSize]);
    if (!blocks_) {
        snprintf(error, error_size, "out of memory for the body's digests");
        return false;
    }
    for (int i = 0; i < kDigests; ++i) {
        // A digest not asked for is done with every block at once.
        if (!kinds[i]) {
            // Free_Block adds kBlocks to done, so half the range is used: UINT64_MAX would wrap to
            // 7 and block the receiver for ever.
            workers_[i].done = UINT64_MAX / 2;
            continue;
        }
        workers_[i].ctx.reset(EVP_MD_CTX_new());
        if (!workers_[i].ctx || EVP_DigestInit_ex(workers_[i].ctx.get(), kinds[i], nullptr) != 1) {
            snprintf(error, error_size, "the body's digests can't be set up");
            return false;
        }
    }
    // A thread started before the other one failed stays asleep until the destructor sets abandon_
    // and joins it.
    try {
        for (Worker &w : workers_)
            if (w.ctx) w.thread = std::thread(&Body_Digests::Run, this, &w);
    } catch (const std::system_error &e) {
        snprintf(error, error_size, "no thread for the body's digests: %s", e.what());
        return false;
    }
    return true;
}

void Body_Digests::Run(Worker *w)
{
    for (uint64_t next = 0;; ++next) {
        const unsigned char *block;
        size_t size;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            published_cv_.wait(lock, [&] { return abandon_ || closing_ || published_ > next; });
            // Closing alone doesn't end a thread: with 5 blocks published and next at 3, it still
            // hashes numbers 3 and 4, then returns at 5.
            if (abandon_ || published_ <= next) return;
            block = blocks_.get() + (next % kBlocks) * kBlockSize;
            size = sizes_[next % kBlocks];
        }
        // The block stays as it is until this digest says it is done with it.
        if (!w->failed && EVP_DigestUpdate(w->ctx.get(), block, size) != 1) w->failed = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted even after a failure, or Free_Block would wait for ever on this digest.
            w->done = next + 1;
        }
        done_cv_.notify_one();
    }
}

unsigned char *Body_Digests::Free_Block()
{
    // A partly filled block was cleared when it was begun, so waiting is needed at fill_ 0 alone.
    // With published_ at 8, block 0 is wanted again and each digest must have done at least 1 (1 +
    // 8 > 8).
    if (fill_ == 0 && published_ >= kBlocks) {
        // The block last held number published_ - kBlocks.
        std::unique_lock<std::mutex> lock(mutex_);
        done_cv_.wait(lock, [&] {
            return std::all_of(std::begin(workers_), std::end(workers_),
                               [&](const Worker &w) { return w.done + kBlocks > published_; });
        });
    }
    return blocks_.get() + (published_ % kBlocks) * kBlockSize;
}

void Body_Digests::Publish()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Size and count change under one lock, so a thread that sees the new count also sees how
        // much of the block is filled.
        sizes_[published_ % kBlocks] = fill_;
        ++published_;
    }
    fill_ = 0;
    published_cv_.notify_all();
}

void Body_Digests::Add(const void *data, size_t n)
{
    const unsigned char *from = static_cast<const unsigned char *>(data);
    while (n > 0) {
        unsigned char *block = Free_Block();
        size_t part = std::min(n, kBlockSize - fill_);
        memcpy(block + fill_, from, part);
        fill_ += part;
        from += part;
        n -= part;
        if (fill_ == kBlockSize) Publish();
    }
}

bool Body_Digests::Add_File(int fd, long long length, char *error, size_t error_size)
{
    posix_fadvise(fd, 0, length, POSIX_FADV_SEQUENTIAL);
    for (long long at = 0; at < length;) {
        unsigned char *block = Free_Block();
        size_t want = static_cast<size_t>(std::min<long long>(length - at, static_cast<long long>(kBlockSize - fill_)));
        // pread leaves the descriptor's position alone; a short read just leaves the block to be
        // topped up by the next round.
        ssize_t n = pread(fd, block + fill_, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            snprintf(error, error_size, "reading the kept part of the body: %s",
                     n < 0 ? strerror(errno) : "the file is shorter");
            return false;
        }
        fill_ += static_cast<size_t>(n);
        at += n;
        if (fill_ == kBlockSize) Publish();
    }
    return true;
}

bool Body_Digests::Finish(unsigned char md5[kMd5Size], unsigned char sha256[kSha256Size])
{
    if (!blocks_) return false;
    // This must come before closing_ is set: a thread that saw closing_ first could end without
    // the last, short block.
    if (fill_ > 0) Publish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    published_cv_.notify_all();
    for (Worker &w : workers_)
        if (w.thread.joinable()) w.thread.join();
    unsigned char *out[kDigests] = {md5, sha256};
    const unsigned int sizes[kDigests] = {kMd5Size, kSha256Size};
    for (int i = 0; i < kDigests; ++i) {
        unsigned int len = 0;
        if (!workers_[i].ctx) continue;
        // done reaches published_ even for a digest that failed, so failed has to be checked as
        // well.
        if (workers_[i].failed || workers_[i].done != published_ ||
            EVP_DigestFinal_ex(workers_[i].ctx.get(), out[i], &len) != 1 || len != sizes[i])
            return false;
    }
    return true;
}
