#include "install/xz_feed.h"

#include "install/huge_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct Xz_Feed {
    // The decoder starts new blocks only while it may write output, so it
    // needs room to run ahead of the disk writer: up to 32 MiB, taken as
    // needed (each worker also holds its whole block's output until it is
    // read, which is room ahead of its own).
    static constexpr size_t kChunk = 1u << 20;
    static constexpr int kChunks = 32;
    // A one-block image decodes on one thread, which never runs far ahead:
    // a few chunks keep the writer fed, and the installer small.
    static constexpr int kOneBlockChunks = 4;
    // What the decoder's threads may hold together (liblzma runs fewer threads
    // past it, and never more than kXzMemoryLimit): with the chunks, the
    // installer stays under 400 MB whatever block size the image was made
    // with.
    static constexpr uint64_t kThreadsMemory = kXzMemoryLimit;

    own::Fd fd;
    // The chunks and, after them, the image's input buffer: one mapping,
    // whose pages become resident as the chunks are first used.
    own::Ptr<void, Huge_Free> buffers;
    std::atomic<uint64_t> *read_count = nullptr;
    lzma_stream stream = LZMA_STREAM_INIT;
    bool stream_ready = false;
    size_t lengths[kChunks] = {};
    int made = 0;        // chunks used so far
    int most = kChunks;  // chunks that may be used
    std::deque<int> empty, full;
    int lent = -1;  // the chunk libarchive is reading now
    bool ended = false, failed = false, stop = false;
    std::string error;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread worker;

    Xz_Feed() = default;
    Xz_Feed(const Xz_Feed &) = delete;
    Xz_Feed &operator=(const Xz_Feed &) = delete;
    uint8_t *Chunk(int i) const { return static_cast<uint8_t *>(buffers.get()) + static_cast<size_t>(i) * kChunk; }
    ~Xz_Feed()
    {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                stop = true;
            }
            changed.notify_all();
            worker.join();
        }
        if (stream_ready) lzma_end(&stream);
    }
};

void End_Xz_Feed(Xz_Feed *feed) { delete feed; }

namespace {

void Finish_Feed(Xz_Feed *feed, int chunk, size_t length, bool ended, const char *error)
{
    {
        std::lock_guard<std::mutex> hold(feed->mutex);
        if (chunk >= 0 && length > 0) {
            feed->lengths[chunk] = length;
            feed->full.push_back(chunk);
        } else if (chunk >= 0) {
            feed->empty.push_back(chunk);
        }
        if (error) {
            feed->failed = true;
            feed->error = error;
        }
        if (ended || error) feed->ended = true;
    }
    feed->changed.notify_all();
}

const char *Lzma_Error(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR: return "xz: out of memory";
    case LZMA_MEMLIMIT_ERROR: return "xz: memory limit reached";
    case LZMA_FORMAT_ERROR: return "xz: not an xz stream";
    case LZMA_OPTIONS_ERROR: return "xz: unsupported options";
    case LZMA_DATA_ERROR: return "xz: damaged data";
    case LZMA_BUF_ERROR: return "xz: unexpected end of the image";
    default: return "xz: decoder failure";
    }
}

// The decoder's thread. What goes wrong here is left in the feed for the
// reading thread to tell.
void Decode_Xz(Xz_Feed *feed)
{
    uint8_t *input = feed->Chunk(feed->most);
    lzma_action action = LZMA_RUN;
    for (;;) {
        int chunk = -1;
        {
            std::unique_lock<std::mutex> hold(feed->mutex);
            feed->changed.wait(hold, [feed] { return feed->stop || !feed->empty.empty() || feed->made < feed->most; });
            if (feed->stop) return;
            if (!feed->empty.empty()) {
                chunk = feed->empty.front();
                feed->empty.pop_front();
            } else {
                chunk = feed->made++;
            }
        }
        feed->stream.next_out = feed->Chunk(chunk);
        feed->stream.avail_out = Xz_Feed::kChunk;
        while (feed->stream.avail_out > 0) {
            if (feed->stream.avail_in == 0 && action == LZMA_RUN) {
                ssize_t n = read(feed->fd.get(), input, Xz_Feed::kChunk);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0)
                    return Finish_Feed(feed, chunk, Xz_Feed::kChunk - feed->stream.avail_out, true,
                                       "xz: can't read the image");
                if (n == 0) action = LZMA_FINISH;
                if (feed->read_count) feed->read_count->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                feed->stream.next_in = input;
                feed->stream.avail_in = static_cast<size_t>(n);
            }
            lzma_ret ret = lzma_code(&feed->stream, action);
            size_t length = Xz_Feed::kChunk - feed->stream.avail_out;
            if (ret == LZMA_STREAM_END) return Finish_Feed(feed, chunk, length, true, nullptr);
            if (ret != LZMA_OK) return Finish_Feed(feed, chunk, length, true, Lzma_Error(ret));
        }
        Finish_Feed(feed, chunk, Xz_Feed::kChunk, false, nullptr);
    }
}

bool Is_Xz_File(int fd)
{
    static const uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    uint8_t head[sizeof kMagic];
    ssize_t n = pread(fd, head, sizeof head, 0);
    return n == static_cast<ssize_t>(sizeof head) && memcmp(head, kMagic, sizeof head) == 0;
}

// The number of blocks in the index of the image's (last) xz stream; 0 when
// it can't be read.
uint64_t Xz_Block_Count(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    off_t end = st.st_size;
    // Stream padding: zero bytes, in fours, after the stream footer.
    uint8_t word[4];
    while (end >= 2 * LZMA_STREAM_HEADER_SIZE + 4 && pread(fd, word, 4, end - 4) == 4 &&
           (word[0] | word[1] | word[2] | word[3]) == 0)
        end -= 4;
    uint8_t footer[LZMA_STREAM_HEADER_SIZE];
    if (end < 2 * LZMA_STREAM_HEADER_SIZE ||
        pread(fd, footer, sizeof footer, end - LZMA_STREAM_HEADER_SIZE) != LZMA_STREAM_HEADER_SIZE)
        return 0;
    lzma_stream_flags flags;
    if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK || flags.backward_size > (uint64_t{1} << 24) ||
        static_cast<uint64_t>(end) < 2 * LZMA_STREAM_HEADER_SIZE + flags.backward_size)
        return 0;
    std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[flags.backward_size]);
    off_t at = end - LZMA_STREAM_HEADER_SIZE - static_cast<off_t>(flags.backward_size);
    if (!records || pread(fd, records.get(), flags.backward_size, at) != static_cast<ssize_t>(flags.backward_size))
        return 0;
    lzma_index *decoded = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    if (lzma_index_buffer_decode(&decoded, &memlimit, nullptr, records.get(), &pos, flags.backward_size) != LZMA_OK)
        return 0;
    lzma_vli blocks = lzma_index_block_count(decoded);
    lzma_index_end(decoded, nullptr);
    return blocks;
}

}  // namespace

int Start_Xz_Feed(const char *image_path, Xz_Feed_Ptr &out, std::string &error, std::atomic<uint64_t> *read_count)
{
    Xz_Feed_Ptr feed(new Xz_Feed);
    feed->read_count = read_count;
    feed->fd.reset(open(image_path, O_RDONLY | O_CLOEXEC));
    if (!feed->fd.valid() || !Is_Xz_File(feed->fd.get())) return 0;
    lzma_mt options{};
    uint32_t cores = lzma_cputhreads();
    options.threads = cores > 0 ? cores : 1;
    options.flags = LZMA_CONCATENATED;
    options.timeout = 0;
    // Worker threads only while they fit a quarter of the memory (as xz does)
    // and the installer's own bound; past that, fewer threads rather than a
    // failure. Past the hard bound, no decoding at all.
    uint64_t memory = lzma_physmem();
    uint64_t quarter = memory > 0 ? memory / 4 : Xz_Feed::kThreadsMemory;
    options.memlimit_threading = std::min(quarter, Xz_Feed::kThreadsMemory);
    options.memlimit_stop = kXzMemoryLimit;
    if (Xz_Block_Count(feed->fd.get()) == 1) feed->most = Xz_Feed::kOneBlockChunks;
    feed->buffers.reset(Huge_Alloc(static_cast<size_t>(feed->most + 1) * Xz_Feed::kChunk));
    if (!feed->buffers) {
        error = "xz: out of memory";
        return -1;
    }
    // The decoder's threads take and give back whole blocks' buffers, tens
    // of MiB each: on huge pages, and handed back to the system when freed
    // (kept in the C library's heaps, they stayed resident after use).
    feed->stream.allocator = &kXzAllocator;
    if (lzma_ret ret = lzma_stream_decoder_mt(&feed->stream, &options); ret != LZMA_OK) {
        error = std::string("xz: the decoder could not be set up: ") + (Lzma_Error(ret) + 4);
        return -1;
    }
    feed->stream_ready = true;
    feed->worker = std::thread(Decode_Xz, feed.get());
    out = std::move(feed);
    return 1;
}

la_ssize_t Read_Xz_Feed(archive *reader, void *data, const void **buffer)
{
    Xz_Feed *feed = static_cast<Xz_Feed *>(data);
    std::unique_lock<std::mutex> hold(feed->mutex);
    if (feed->lent >= 0) {
        feed->empty.push_back(feed->lent);
        feed->lent = -1;
        feed->changed.notify_all();
    }
    feed->changed.wait(hold, [feed] { return !feed->full.empty() || feed->ended; });
    // Every decoded chunk is handed over before a failure is reported.
    if (!feed->full.empty()) {
        feed->lent = feed->full.front();
        feed->full.pop_front();
        *buffer = feed->Chunk(feed->lent);
        return static_cast<la_ssize_t>(feed->lengths[feed->lent]);
    }
    if (feed->failed) {
        archive_set_error(reader, EIO, "%s", feed->error.c_str());
        return ARCHIVE_FATAL;
    }
    return 0;
}

int Drain_Xz_Feed(Xz_Feed *feed, std::string &error)
{
    if (!feed || !feed->stream_ready) return 0;
    std::unique_lock<std::mutex> hold(feed->mutex);
    for (;;) {
        if (feed->lent >= 0) {
            feed->empty.push_back(feed->lent);
            feed->lent = -1;
        }
        while (!feed->full.empty()) {
            feed->empty.push_back(feed->full.front());
            feed->full.pop_front();
        }
        feed->changed.notify_all();
        if (feed->ended) break;
        feed->changed.wait(hold, [feed] { return !feed->full.empty() || feed->ended; });
    }
    if (!feed->failed) return 0;
    error = feed->error;
    return -1;
}
