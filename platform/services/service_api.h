// What the core's entry points and the service libraries pass each other:
// plain records and C functions, looked up by name (service_loader.h). The
// core and its services always come from the same build.
#pragma once

#include <stddef.h>

extern "C" {

// libnas_http.so: one HTTP transfer (http_transfer.h holds the rules).
typedef struct Nas_Http_Request {
    const char *url;
    const char *path;  // where the body goes; null: the body is dropped
    long mode;         // of a new file; 0 means 0644
    void *user;
    int (*progress)(void *user, double dltotal, double dlnow, double ultotal, double ulnow);  // may be null
    long stall_seconds;
    long stall_bytes_per_second;
    long connect_timeout_seconds;
    long max_redirects;
    const char *resume_path;  // with path: the body's resume record; null: a whole transfer
    long long max_bytes;      // a body larger than this fails the transfer; 0: no bound
    int digests;              // with path: NAS_HTTP_MD5 and/or NAS_HTTP_SHA256 of the whole body, as it arrives
} Nas_Http_Request;
#define NAS_HTTP_MD5 1
#define NAS_HTTP_SHA256 2
// What a transfer came to, filled whether it completed or not.
typedef struct Nas_Http_Result {
    long response_code;      // the last response's HTTP status, 0 when none
    long long resumed_from;  // bytes of path kept from before, 0 when the body was fetched whole
    int whole_body;          // completed, and path holds the server's whole body
    int broke_off;           // the connection broke off or stalled mid-transfer: another try may go on
    int digests;             // those of md5 and sha256 that hold the whole body's digests (asked for, and whole_body)
    unsigned char md5[16];
    unsigned char sha256[32];
} Nas_Http_Result;
// 0 when the transfer completed, else a libcurl error number, negated, and
// why in error.
typedef int Nas_Http_Perform_Fn(const Nas_Http_Request *request, Nas_Http_Result *result, char *error,
                                size_t error_size);
#define NAS_HTTP_PERFORM "Nas_Http_Perform"

// libnas_md5.so: the MD5 digest of a whole file. 0, or negative errno.
typedef int Nas_Md5_File_Fn(const char *file, unsigned char digest[16]);
#define NAS_MD5_FILE "Nas_Md5_File"
// The MD5 and SHA-256 digests of a whole file, read once; either out may be
// null when not wanted. 0, or negative errno.
typedef int Nas_Digest_File_Fn(const char *file, unsigned char md5[16], unsigned char sha256[32]);
#define NAS_DIGEST_FILE "Nas_Digest_File"
}
