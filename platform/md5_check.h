// Digest checks of images: MD5 against the sum an md5 file carries, SHA-256
// against the one a catalog names.
#pragma once

extern "C" {

// 0 when the MD5 digest of file equals the sum at the start of expected: the
// first line of an md5 file as read ("<32 hex digits>", either letter case,
// then anything: a file name, a line end). Non-zero otherwise: -EINVAL when
// expected does not start with 32 hex digits, -EBADMSG when the sums differ,
// negative errno when file can't be read, -ELIBACC when the MD5 service
// (libcrypto, loaded by the first check of the process) can't be loaded.
int Check_File_MD5sum(const char *file, const char *expected);

// The same check against a digest already computed (32 hex digits, as
// O_CURL gives it): 0, -EINVAL or -EBADMSG.
int Compare_MD5sum(const char *expected, const char *md5_hex);

// 0 when expected is exactly 64 hex digits (either letter case) naming the
// digest sha256_hex (64 hex digits); -EINVAL when expected is anything else
// (no value is ever taken for "no check"), -EBADMSG when they differ.
int Compare_SHA256(const char *expected, const char *sha256_hex);

// The MD5 and SHA-256 digests of file in lower-case hex, from one read;
// either out may be null when not wanted. 0, negative errno when file can't
// be read, -ELIBACC when the MD5 service can't be loaded.
int File_Digests_Hex(const char *file, char md5_hex[33], char sha256_hex[65]);
}
