// MD5 check of a file against the sum an md5 file carries.
#pragma once

extern "C" {

// 0 when the MD5 digest of file equals the sum at the start of expected: the
// first line of an md5 file as read ("<32 hex digits>", either letter case,
// then anything: a file name, a line end). Non-zero otherwise: -EINVAL when
// expected does not start with 32 hex digits, -EBADMSG when the sums differ,
// negative errno when file can't be read, -ELIBACC when the MD5 service
// (libcrypto, loaded by the first check of the process) can't be loaded.
int Check_File_MD5sum(const char *file, const char *expected);
}
