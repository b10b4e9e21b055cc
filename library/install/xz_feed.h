// Decodes an xz image on a thread of its own (and liblzma's worker threads
// for multi-block images) while the calling thread unpacks: libarchive reads
// xz on one thread only, which made xz decoding the limit of a whole install.
//
// The decoder's memory has a bound of ours whatever the image's header asks
// for. Its failures are told on the thread that reads (the read callback's
// archive error, Drain_Xz_Feed's text), never on the decoder's own.
#pragma once

#include <archive.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "own.h"

// The xz decoder's memory: an image of any standard preset (xz -9: a 64 MiB
// dictionary) fits with room to spare, and the worker threads share it. A
// worker on an xz -6 block holds about 38 MiB (its dictionary, the block in
// and out), so this lets eight of them run, as many as xz -T0 starts here.
constexpr uint64_t kXzMemoryLimit = uint64_t{320} << 20;

struct Xz_Feed;
// Stops the decoder's thread and frees what it holds.
void End_Xz_Feed(Xz_Feed *feed);
using Xz_Feed_Ptr = own::Ptr<Xz_Feed, End_Xz_Feed>;

// Starts decoding image_path when it is an xz file: 1 when the decoder runs
// (feed set), 0 when the image is no xz file or can't be opened (libarchive
// then reads it itself), -1 when an xz image can't be decoded here (error
// says why). An xz image never goes to libarchive's own decoder, whose
// memory has no bound of ours. May throw when no thread can be had.
// read_count, when given, is added to (relaxed) with each read of the image
// and must outlive the feed.
int Start_Xz_Feed(const char *image_path, Xz_Feed_Ptr &feed, std::string &error,
                  std::atomic<uint64_t> *read_count = nullptr);

// libarchive's read callback over the decoded bytes, for
// archive_read_open(reader, feed, nullptr, Read_Xz_Feed, nullptr). A decoder
// failure becomes the reader's ARCHIVE_FATAL with the decoder's words, after
// every byte decoded before it.
la_ssize_t Read_Xz_Feed(archive *reader, void *feed, const void **buffer);

// Once the archive has ended: decodes what follows it in the xz stream
// (padding, the last blocks' checks, the index), which must be sound too,
// as the threaded decoder may tell of a damaged block only after its data
// went out. 0, or -1 with error set.
int Drain_Xz_Feed(Xz_Feed *feed, std::string &error);
