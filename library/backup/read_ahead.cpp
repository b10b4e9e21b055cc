// The walk hands entries on in groups: small files together (one reader
// reads them whole into one buffer, so a group costs one hand-over however
// many files it has), a big file alone (read in pieces while the writer
// writes them). Each file is read by one reader, in order, so its digest is
// taken as it is read. A reader waits while the bytes ahead are over the
// budget, except for the group the writer is at: that one always moves, so
// the writer never waits on a reader that waits on the writer. A thread
// that had to wait is woken only once there is room for a good share of
// work (half of a bound), and only when it waits: a wake-up costs more than
// the small entries most of a tree is.
#include "backup/read_ahead.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "backup/entry_line.h"
#include "failure_reason.h"

namespace backup {

namespace {

// A read's size for a big file: few calls, and a buffer that is reused.
constexpr size_t kChunk = 1 << 20;
// A file up to this size is read whole with others of its group.
constexpr size_t kSmall = 64 * 1024;
// A group ends at this many entries, files or bytes of content.
constexpr size_t kGroupEntries = 64;
constexpr size_t kGroupFiles = 32;
constexpr size_t kGroupBytes = 1 << 20;
// A small group's buffer (its last file may pass kGroupBytes), reused; a
// group with less than kExact bytes gets a buffer of its own size.
constexpr size_t kGroupBuffer = kGroupBytes + kSmall;
constexpr size_t kExact = 128 * 1024;
// Pieces of the writer's big file held beyond the budget.
constexpr size_t kHeadPieces = 4;

}  // namespace

Read_Ahead::Read_Ahead(int readers, size_t budget, size_t max_open, size_t max_queued)
    : budget_(budget), max_open_(max_open), max_queued_(max_queued)
{
    for (int i = 0; i < std::max(1, readers); ++i) threads_.emplace_back([this] { Read_Loop(); });
}

Read_Ahead::~Read_Ahead()
{
    Stop();
    for (std::thread &t : threads_) t.join();
}

void Read_Ahead::Stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    walk_cv_.notify_all();
    budget_cv_.notify_all();
    work_cv_.notify_all();
    writer_cv_.notify_all();
}

bool Read_Ahead::Walk_Room() const { return queued_ <= max_queued_ / 2 && open_ <= max_open_ / 2; }

void Read_Ahead::Wake_Walk()
{
    if (walk_waiting_ && Walk_Room()) walk_cv_.notify_one();
}

void Read_Ahead::Wake_Writer(const Group *group)
{
    if (writer_waiting_ && (!group || (!groups_.empty() && groups_.front().get() == group))) writer_cv_.notify_one();
}

bool Read_Ahead::At_Writer(const Group &group) const { return !groups_.empty() && groups_.front().get() == &group; }

bool Read_Ahead::Push(Ahead_Entry entry, File_Source *source)
{
    Slot slot;
    slot.entry = std::move(entry);
    const bool big = source && (source->size > kSmall || !source->regions.empty());
    if (source) {
        slot.file = std::make_unique<File>();
        slot.file->source = std::move(*source);
        slot.entry.has_data = true;
    }
    if (big && pending_ && !Flush()) return false;
    if (!pending_) pending_ = std::make_unique<Group>();
    Group &g = *pending_;
    if (slot.file) {
        slot.file->offset = g.bytes;
        g.bytes += static_cast<size_t>(slot.file->source.size);
        ++g.files;
    }
    g.streamed = big;
    g.slots.push_back(std::move(slot));
    if (big || g.slots.size() >= kGroupEntries || g.files >= kGroupFiles || g.bytes >= kGroupBytes) return Flush();
    return true;
}

bool Read_Ahead::Flush()
{
    std::unique_ptr<Group> group = std::move(pending_);
    if (!group) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopped_ && (queued_ + group->slots.size() > max_queued_ || open_ + group->files > max_open_)) {
        walk_waiting_ = true;
        walk_cv_.wait(lock, [&] { return stopped_ || Walk_Room(); });
        walk_waiting_ = false;
    }
    if (stopped_) return false;
    queued_ += group->slots.size();
    open_ += group->files;
    // Nothing to read: ready as it is.
    if (group->files == 0)
        group->done = true;
    else {
        unclaimed_.push_back(group.get());
        if (idle_readers_ > 0) work_cv_.notify_one();
    }
    groups_.push_back(std::move(group));
    Wake_Writer(nullptr);
    return true;
}

void Read_Ahead::Finish(int rc, const char *reason)
{
    bool flushed = rc == 0 ? Flush() : true;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    walk_rc_ = rc != 0 ? rc : flushed ? 0 : -ECANCELED;
    walk_reason_ = reason ? reason : "";
    Wake_Writer(nullptr);
}

int Read_Ahead::Next(Ahead_Entry &entry)
{
    file_ = nullptr;
    if (!current_ || at_ >= current_->slots.size()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (current_) {
            // Done with that group; a streamed one's reader lets go of it
            // first.
            if (!stopped_ && !current_->done) {
                writer_waiting_ = true;
                writer_cv_.wait(lock, [&] { return stopped_ || current_->done; });
                writer_waiting_ = false;
            }
            if (stopped_) return -ECANCELED;
            Put_Back(held_);
            Put_Back(current_->content);
            for (Buffer &b : current_->ready) Put_Back(b);
            queued_ -= current_->slots.size();
            current_ = nullptr;
            groups_.pop_front();
            Wake_Walk();
        }
        if (!stopped_ && groups_.empty() && !finished_) {
            writer_waiting_ = true;
            writer_cv_.wait(lock, [&] { return stopped_ || !groups_.empty() || finished_; });
            writer_waiting_ = false;
        }
        if (stopped_) return -ECANCELED;
        if (groups_.empty()) {
            if (walk_rc_ == 0) return 0;
            Set_Failure_Reason("%s", walk_reason_.c_str());
            return walk_rc_;
        }
        Group *g = groups_.front().get();
        // The writer's group now: its reader may go on.
        if (g->reader_waiting) budget_cv_.notify_all();
        if (!g->streamed && !g->done) {
            writer_waiting_ = true;
            writer_cv_.wait(lock, [&] { return stopped_ || g->done; });
            writer_waiting_ = false;
            if (stopped_) return -ECANCELED;
        }
        current_ = g;
        at_ = 0;
    }
    Slot &slot = current_->slots[at_++];
    entry = std::move(slot.entry);
    file_ = slot.file.get();
    file_sent_ = false;
    return 1;
}

int Read_Ahead::Next_Piece(Piece &piece, std::string &digest)
{
    if (!file_) return 0;
    if (!current_->streamed) {
        // Read already, with its group.
        if (file_->error != 0) {
            Set_Failure_Reason("%s", file_->reason.c_str());
            return -file_->error;
        }
        if (!file_sent_ && file_->source.size > 0) {
            file_sent_ = true;
            piece.data = current_->content.bytes.get() + file_->offset;
            piece.size = static_cast<size_t>(file_->source.size);
            return 1;
        }
        digest = file_->digest;
        return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Put_Back(held_);
    Group &g = *current_;
    if (!stopped_ && g.ready.empty() && !g.done) {
        writer_waiting_ = true;
        writer_cv_.wait(lock, [&] { return stopped_ || !g.ready.empty() || g.done; });
        writer_waiting_ = false;
    }
    if (stopped_) return -ECANCELED;
    if (!g.ready.empty()) {
        held_ = std::move(g.ready.front());
        g.ready.pop_front();
        if (g.reader_waiting) budget_cv_.notify_all();
        piece.data = held_.bytes.get();
        piece.size = held_.size;
        return 1;
    }
    if (file_->error != 0) {
        Set_Failure_Reason("%s", file_->reason.c_str());
        return -file_->error;
    }
    digest = file_->digest;
    return 0;
}

void Read_Ahead::Put_Back(Buffer &buffer)
{
    if (buffer.bytes) {
        const bool was_over = in_flight_ > budget_ / 2;
        in_flight_ -= buffer.capacity;
        if (was_over && in_flight_ <= budget_ / 2 && budget_waiting_ > 0) budget_cv_.notify_all();
        if (buffer.pool >= 0) {
            pooled_ += buffer.capacity;
            pools_[buffer.pool].push_back(std::move(buffer.bytes));
        }
    }
    buffer = Buffer();
}

bool Read_Ahead::Take_Buffer(Group &group, size_t size, Buffer &out)
{
    // Two sizes of buffer, both reused: a big file's piece, a small group's.
    const size_t capacity = group.streamed ? kChunk : size < kExact ? size : kGroupBuffer;
    const int which = group.streamed ? 0 : size < kExact ? -1 : 1;
    std::unique_lock<std::mutex> lock(mutex_);
    auto moves = [&] { return At_Writer(group) && group.ready.size() < kHeadPieces; };
    if (!stopped_ && in_flight_ + capacity > budget_ && !moves()) {
        ++budget_waiting_;
        group.reader_waiting = true;
        budget_cv_.wait(lock, [&] { return stopped_ || in_flight_ <= budget_ / 2 || moves(); });
        group.reader_waiting = false;
        --budget_waiting_;
    }
    if (stopped_) return false;
    in_flight_ += capacity;
    out.size = size;
    out.capacity = capacity;
    out.pool = which;
    if (which >= 0 && !pools_[which].empty()) {
        out.bytes = std::move(pools_[which].back());
        pools_[which].pop_back();
        pooled_ -= capacity;
        return true;
    }
    // What is kept for reuse and what is out stay within the budget: the
    // other size's spare buffers go first.
    for (auto &pool : pools_)
        while (!pool.empty() && in_flight_ + pooled_ > budget_) {
            pooled_ -= &pool == &pools_[0] ? kChunk : kGroupBuffer;
            pool.pop_back();
        }
    lock.unlock();
    out.bytes.reset(new char[capacity]);
    return true;
}

int Read_Ahead::Read_Small(Group &group, File &file, const std::string &path)
{
    Sha256_Sum sum;
    if (!sum.Valid()) {
        file.reason = "backup: no SHA-256";
        return ENOMEM;
    }
    char *to = group.content.bytes.get() + file.offset;
    const size_t want = static_cast<size_t>(file.source.size);
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(file.source.fd.get(), to + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EAGAIN;
            file.reason = "backup: " + (n < 0 ? "can't read " + path + ": " + strerror(err)
                                              : path + " shrank while it was backed up: " + strerror(err));
            return err;
        }
        got += static_cast<size_t>(n);
    }
    sum.Add(to, want);
    file.digest = sum.Hex();
    return 0;
}

int Read_Ahead::Read_Streamed(Group &group, File &file, const std::string &path)
{
    Sha256_Sum sum;
    if (!sum.Valid()) {
        file.reason = "backup: no SHA-256";
        return ENOMEM;
    }
    const int fd = file.source.fd.get();
    // The data regions in order, with the holes between them as zeros.
    std::vector<std::pair<off_t, off_t>> regions = file.source.regions;
    if (regions.empty()) regions.emplace_back(0, static_cast<off_t>(file.source.size));
    off_t at = 0;
    const off_t end = static_cast<off_t>(file.source.size);
    auto deliver = [&](Buffer &&b) {
        std::lock_guard<std::mutex> lock(mutex_);
        group.ready.push_back(std::move(b));
        Wake_Writer(&group);
    };
    auto zeros = [&](off_t length) {
        if (length <= 0) return;
        sum.Add_Zeros(static_cast<uint64_t>(length));
        // Handed on as a count: zeros take no memory ahead.
        while (length > 0) {
            Buffer b;
            b.size = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(kChunk)));
            length -= static_cast<off_t>(b.size);
            deliver(std::move(b));
        }
    };
    for (size_t i = 0; i <= regions.size(); ++i) {
        const off_t offset = i < regions.size() ? regions[i].first : end;
        const off_t length = i < regions.size() ? regions[i].second : 0;
        zeros(offset - at);
        off_t done = 0;
        while (done < length) {
            const size_t want = static_cast<size_t>(std::min<off_t>(length - done, static_cast<off_t>(kChunk)));
            Buffer b;
            if (!Take_Buffer(group, want, b)) return ECANCELED;
            size_t got = 0;
            while (got < want) {
                ssize_t n = pread(fd, b.bytes.get() + got, want - got, offset + done + static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    int err = n < 0 ? errno : EAGAIN;
                    file.reason = "backup: " + (n < 0 ? "can't read " + path + ": " + strerror(err)
                                                      : path + " shrank while it was backed up: " + strerror(err));
                    std::lock_guard<std::mutex> lock(mutex_);
                    Put_Back(b);
                    return err;
                }
                got += static_cast<size_t>(n);
            }
            sum.Add(b.bytes.get(), want);
            done += static_cast<off_t>(want);
            deliver(std::move(b));
        }
        at = offset + length;
    }
    file.digest = sum.Hex();
    return 0;
}

void Read_Ahead::Read_Group(Group &group)
{
    if (!group.streamed && group.bytes > 0 && !Take_Buffer(group, group.bytes, group.content)) return;
    for (Slot &slot : group.slots) {
        if (!slot.file) continue;
        File &file = *slot.file;
        file.error =
            group.streamed ? Read_Streamed(group, file, slot.entry.path) : Read_Small(group, file, slot.entry.path);
        file.source.fd.reset();
        // The writer stops at a failed file: the rest need no reading.
        if (file.error != 0) return;
    }
}

void Read_Ahead::Read_Loop()
{
    for (;;) {
        Group *group = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stopped_ && unclaimed_.empty()) {
                ++idle_readers_;
                work_cv_.wait(lock, [&] { return stopped_ || !unclaimed_.empty(); });
                --idle_readers_;
            }
            if (stopped_) return;
            group = unclaimed_.front();
            unclaimed_.pop_front();
        }
        try {
            Read_Group(*group);
        } catch (const std::bad_alloc &) {
            // The file being read fails; the writer stops there.
            for (Slot &slot : group->slots)
                if (slot.file && slot.file->digest.empty() && slot.file->error == 0) {
                    slot.file->error = ENOMEM;
                    slot.file->reason = "backup: out of memory reading " + slot.entry.path;
                    break;
                }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        open_ -= group->files;
        group->done = true;
        Wake_Walk();
        Wake_Writer(group);
    }
}

}  // namespace backup
