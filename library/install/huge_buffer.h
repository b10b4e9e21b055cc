// Big buffers of the unpack on transparent huge pages where the kernel
// offers them (madvise mode included). Every fresh 4 KiB page costs a fault,
// and the decoder writes hundreds of MiB into fresh block buffers: on a
// paravirtualised NAS guest a fault is about 10 us, which made the faults
// alone a fifth of the decoder threads' time. A 2 MiB page takes one fault
// for 512. Where huge pages are off, these are plain private mappings.
#pragma once

#include <lzma.h>
#include <stddef.h>

// size bytes, 16-byte aligned, zeroed (fresh pages), or nullptr. Whole
// 2 MiB stretches of it lie on huge-page boundaries; the tail below 2 MiB
// is left on small pages, so nothing beyond size is made resident.
void *Huge_Alloc(size_t size);
// Frees what Huge_Alloc gave; nullptr is ignored.
void Huge_Free(void *p);

// liblzma's allocator: its big buffers (block output, dictionaries, from
// kXzHugeFrom up) from Huge_Alloc, the rest from malloc.
extern const lzma_allocator kXzAllocator;
constexpr size_t kXzHugeFrom = size_t{2} << 20;
