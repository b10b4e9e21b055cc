// The content of a backup's files, read and hashed by a few reader threads
// a bounded way ahead of the one thread that writes the archive, in the
// order the tree's walk queued them. What is held at once is bounded: the
// bytes read and not yet written, the files open, the entries queued.
#pragma once

#include <archive_entry.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "own.h"

namespace backup {

using Entry_Ptr = own::Ptr<archive_entry, archive_entry_free>;

// A file to read: its size and, for a file with holes, its data regions
// (offset, length) in order; none: all of it is data.
struct File_Source {
    own::Fd fd;
    uint64_t size = 0;
    std::vector<std::pair<off_t, off_t>> regions;
};

// An entry of the archive as the walk made it.
struct Ahead_Entry {
    Entry_Ptr entry;
    std::string path;
    bool has_data = false;  // its content follows, by Next_Piece
};

// A piece of a file's content: data bytes, or (data null) size zeros.
struct Piece {
    const char *data = nullptr;
    size_t size = 0;
};

class Read_Ahead {
public:
    // readers threads; budget bytes read ahead at most (a little more for
    // the file being written); max_open files open; max_queued entries.
    Read_Ahead(int readers, size_t budget, size_t max_open, size_t max_queued);
    ~Read_Ahead();
    Read_Ahead(const Read_Ahead &) = delete;
    Read_Ahead &operator=(const Read_Ahead &) = delete;

    // The walk's side. Queues entry (with source: a file whose content is
    // read); waits while too much is queued. False once stopped.
    bool Push(Ahead_Entry entry, File_Source *source);
    // No more entries: rc 0, or the walk's failure and its reason.
    void Finish(int rc, const char *reason);

    // The writer's side. The next entry: 1; 0 after the last; or the walk's
    // failure (negative errno, its reason recorded).
    int Next(Ahead_Entry &entry);
    // The next piece of the current entry's content (valid until the next
    // call): 1; 0 at its end with the content's SHA-256 in digest; or the
    // read's failure (negative errno, its reason recorded).
    int Next_Piece(Piece &piece, std::string &digest);

    // Ends the work of every thread (a failure or a cancel).
    void Stop();

private:
    struct Buffer {
        std::unique_ptr<char[]> bytes;  // null: zeros
        size_t size = 0;                // of the data in it
        size_t capacity = 0;            // allocated (what the budget counts)
        int pool = -1;                  // the pool it goes back to, if any
    };
    struct File {
        File_Source source;
        size_t offset = 0;  // of its content in its group's bytes (small files)
        int error = 0;
        std::string reason;
        std::string digest;
    };
    struct Slot {
        Ahead_Entry entry;
        std::unique_ptr<File> file;
    };
    // Entries handed on together: small files read whole by one reader into
    // one buffer, or one big file (streamed) read in pieces.
    struct Group {
        std::vector<Slot> slots;
        bool streamed = false;
        size_t bytes = 0;          // the small files' content
        size_t files = 0;          // files open
        Buffer content;            // the small files' content
        std::deque<Buffer> ready;  // a streamed file's pieces
        bool done = false;         // read (or failed)
        bool reader_waiting = false;
    };

    void Read_Loop();
    void Read_Group(Group &group);
    int Read_Small(Group &group, File &file, const std::string &path);
    int Read_Streamed(Group &group, File &file, const std::string &path);
    // Waits for room for size bytes of group's and takes a buffer; false once
    // stopped.
    bool Take_Buffer(Group &group, size_t size, Buffer &out);
    void Put_Back(Buffer &buffer);
    // Hands the walk's group on; false once stopped.
    bool Flush();
    bool Walk_Room() const;
    void Wake_Walk();
    // Wakes the writer if it waits for group (or any: null).
    void Wake_Writer(const Group *group);
    bool At_Writer(const Group &group) const;

    const size_t budget_, max_open_, max_queued_;
    std::unique_ptr<Group> pending_;  // the walk's group being filled

    std::mutex mutex_;
    std::condition_variable walk_cv_;            // the walk waits for room
    std::condition_variable budget_cv_;          // readers wait for room
    std::condition_variable work_cv_;            // readers wait for a group
    std::condition_variable writer_cv_;          // the writer waits for entries and data
    std::deque<std::unique_ptr<Group>> groups_;  // queued, in order; front: the writer's
    std::deque<Group *> unclaimed_;              // groups no reader has taken yet
    size_t queued_ = 0, open_ = 0, in_flight_ = 0, pooled_ = 0;
    std::vector<std::unique_ptr<char[]>> pools_[2];  // a big file's pieces, small groups' buffers
    int idle_readers_ = 0, budget_waiting_ = 0;
    bool walk_waiting_ = false, writer_waiting_ = false;
    bool finished_ = false, stopped_ = false;
    int walk_rc_ = 0;
    std::string walk_reason_;

    // The writer's own (no lock): its group, taken whole, and where it is.
    Group *current_ = nullptr;  // groups_'s front once taken
    size_t at_ = 0;             // next slot of current_
    File *file_ = nullptr;      // the file of the entry Next gave
    bool file_sent_ = false;
    Buffer held_;  // the piece of a streamed file the writer holds

    std::vector<std::thread> threads_;
};

}  // namespace backup
