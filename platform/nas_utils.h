// Small process and file utilities of the platform.
#pragma once

#include <stdint.h>
#include <sys/types.h>

extern "C" {

// 1 when path is an existing folder. follow: 1 follows a final symbolic
// link, 0 does not. Any other result means no folder.
int Is_Folder(int follow, const char *path);
// 1 when path is an existing regular file (same follow rule).
int Is_Regular_File(int follow, const char *path);
// Replaces dst with a copy of src, atomically (dst keeps its mode when it
// exists). mode_out / size_out, when not null, get the copy's mode and size.
// 0 on success.
int Copy_File(const char *src, const char *dst, int *mode_out, unsigned long *size_out);
// Removes path and everything below it without following symbolic links and
// without descending into other mounted file systems; immutable and
// append-only marks inside the tree are dropped on the way. 0 when it is gone,
// -ENOENT when there was nothing there, negative errno otherwise.
// flags and removed are unused and may be 0 / null.
int Remove_Folder_Tree(const char *path, int flags, int *removed);
// Runs argv[0] (an absolute path) with argv, no shell, stdin/stdout/stderr on
// /dev/null, and waits. The exit status, or negative errno / -ECHILD when it
// could not run or ended by a signal.
int Execute_Command(const char *const argv[]);
void Sleep_MSec(unsigned int msec);
// 0: lower case, 1: upper case, in place (ASCII). Returns text.
char *String_To_Case(char *text, int upper);
// Sizes in bytes of the file system that holds the app's volume `volume`
// (1 is the app folder); either pointer may be null. 0 on success.
int Get_Volume_Size_Information(int volume, long *total, long *free_bytes);
}
