// MD5 and SHA-256 (either or both) of a byte stream as it arrives, each
// digest on a thread of its own: a fast link delivers bytes quicker than one
// core hashes them, so hashing on the receiving thread would halve a
// download's speed.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "own.h"

class Body_Digests {
public:
    static constexpr size_t kMd5Size = 16, kSha256Size = 32;

    Body_Digests() = default;
    // Stops both threads; what was not finished is dropped.
    ~Body_Digests();
    Body_Digests(const Body_Digests &) = delete;
    Body_Digests &operator=(const Body_Digests &) = delete;

    // Sets up the digests asked for and their threads. False (and why in
    // error) when memory or a thread can't be had.
    bool Start(bool md5, bool sha256, char *error, size_t error_size);
    // Takes n more bytes of the stream (copied: the caller's buffer may go).
    // Waits while the threads are a few blocks behind.
    void Add(const void *data, size_t n);
    // Takes the first length bytes of the file fd as the stream's start (the
    // part of a body kept from before). False (and why in error) when they
    // can't all be read.
    bool Add_File(int fd, long long length, char *error, size_t error_size);
    // Ends the stream and gives the digests asked for (the others' out is
    // left alone). False when hashing failed.
    bool Finish(unsigned char md5[kMd5Size], unsigned char sha256[kSha256Size]);

private:
    static constexpr size_t kBlockSize = 1u << 20;
    static constexpr size_t kBlocks = 8;  // how far the receiver may run ahead of the slower digest
    static constexpr int kDigests = 2;

    struct Worker {
        own::Ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx;  // null: not asked for
        std::thread thread;
        uint64_t done = 0;  // blocks hashed
        bool failed = false;
    };

    void Run(Worker *w);
    // The block the receiver fills next, once the slower digest is done with
    // what it held.
    unsigned char *Free_Block();
    void Publish();

    std::unique_ptr<unsigned char[]> blocks_;
    size_t sizes_[kBlocks] = {};
    size_t fill_ = 0;         // bytes in the block being filled
    uint64_t published_ = 0;  // blocks handed to the threads
    bool closing_ = false;    // no more blocks: hash what is published, then end
    bool abandon_ = false;    // end at once
    Worker workers_[kDigests];
    std::mutex mutex_;
    std::condition_variable published_cv_, done_cv_;
};
