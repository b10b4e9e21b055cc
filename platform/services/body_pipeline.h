// A body's way into its file while its digests are asked for: the receiving
// thread only copies what arrives into a ring; one thread writes it to the
// file and one per digest (MD5, SHA-256) hashes it. A fast link delivers
// bytes quicker than one core writes and hashes them, so doing all on the
// receiving thread would halve a download's speed.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "own.h"

class Body_Pipeline {
public:
    static constexpr size_t kMd5Size = 16, kSha256Size = 32;

    Body_Pipeline() = default;
    // Stops the threads; what was not written or hashed is dropped.
    ~Body_Pipeline();
    Body_Pipeline(const Body_Pipeline &) = delete;
    Body_Pipeline &operator=(const Body_Pipeline &) = delete;

    // Sets up the digests asked for, the writer of fd (at its position; -1:
    // nothing to write) and their threads. False (and why in error) when
    // memory or a thread can't be had.
    bool Start(bool md5, bool sha256, int fd, char *error, size_t error_size);
    // Hashes the first length bytes of the file fd, already there, as the
    // body's start (the part kept from before), without writing them; before
    // any Add. False (and why in error) when they can't all be read.
    bool Add_Kept(int fd, long long length, char *error, size_t error_size);
    // Takes n more bytes of the body (copied: the caller's buffer may go),
    // to be written and hashed. Waits while a thread is far behind. False
    // once a write has failed (Finish says why).
    bool Add(const void *data, size_t n);
    // Writes and hashes everything taken, ends the threads and gives the
    // digests asked for (the others' out is left alone). False (and why in
    // error) when a write or a digest failed.
    bool Finish(unsigned char md5[kMd5Size], unsigned char sha256[kSha256Size], char *error, size_t error_size);
    // After Finish: the errno of the write that failed, 0 when none did.
    int Write_Error() const { return stages_[kWriter].error; }

private:
    static constexpr size_t kRing = 8u << 20;  // how far the receiver may run ahead of the slowest thread
    static constexpr size_t kSpan = 1u << 20;  // the most a thread takes at once
    enum { kMd5, kSha256, kWriter, kStages };

    struct Stage {
        own::Ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx;  // a digest's
        int fd = -1;                                // the writer's
        bool active = false;
        std::thread thread;
        uint64_t tail = 0;  // bytes of the body passed
        int error = 0;      // an errno, or EIO for a digest that failed
    };

    void Run(Stage *stage);
    bool Pass(Stage *stage, uint64_t from, size_t n);
    // Free bytes at the ring's head, one run of them; waits while there are none.
    size_t Room(unsigned char **at);
    void Commit(size_t n);

    std::unique_ptr<unsigned char[]> ring_;
    uint64_t head_ = 0;     // bytes of the body taken
    uint64_t kept_ = 0;     // the first kept_ bytes are in the file already: hashed, not written
    int waiting_ = 0;       // threads waiting for bytes
    bool closing_ = false;  // no more bytes: pass what is there, then end
    bool abandon_ = false;  // end at once
    bool write_failed_ = false;
    Stage stages_[kStages];
    std::mutex mutex_;
    std::condition_variable bytes_cv_, room_cv_;
};
