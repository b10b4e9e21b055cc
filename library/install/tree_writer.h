// The disk writer of every unpack into a container's tree (an image's, a
// backup's): how it is set up and what an entry becomes before it is
// written. Used on the thread confined to the tree (unpack_jail.h).
#pragma once

struct archive;
struct archive_entry;
struct Id_Map;

// A new disk writer with the unpack's options, and extra ones (a backup
// keeps xattrs an image never brings); null when it can't be set up (the
// caller frees it with archive_write_free).
archive *New_Tree_Writer(int extra_options);

// The entry as the container's block of ids sees it (owners and the ids its
// ACL names moved into the block, no names), without the flags a reset
// could not clear.
void Own_Entry(archive_entry *entry, const Id_Map &map);
