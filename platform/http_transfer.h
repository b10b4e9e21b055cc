// HTTP transfers on libcurl, one object per transfer.
//
// Only http and https are spoken, redirects included (a redirect to any other
// scheme fails the transfer, and one from https to plain http too: what came
// over a verified connection never continues over one anybody may change),
// certificates and host names are verified against the system's trust store,
// the number of redirects is bounded, connecting has a time-out and a
// transfer that moves almost nothing for a while fails: a transfer never
// hangs for ever. Callbacks run inside Perform on the caller's thread.
//
// libcurl and what it needs are loaded by the first Perform of the process,
// not by every program that links the platform.
#pragma once

#include <string>

class O_CURL {
public:
    // Prepares a transfer of url (nothing is sent before Perform).
    explicit O_CURL(const char *url);
    ~O_CURL();
    O_CURL(const O_CURL &) = delete;
    O_CURL &operator=(const O_CURL &) = delete;

    // The response body goes to the file path, created or truncated when
    // Perform starts (unless Set_Resumable keeps what it holds), with mode
    // for a new file (0 means 0644). Once Perform has completed the file
    // holds exactly the body. 0 on success.
    int Set_Write_Callback_Download(const char *path, long mode);

    // callback(user, download total, downloaded, upload total, uploaded) is
    // called during Perform, often (libcurl's transfer-info callback); a
    // non-zero result aborts the transfer. 0 on success.
    int Set_Progress_Callback_Custom(void *user, int (*callback)(void *, double, double, double, double));

    // Makes the body of the download file resumable, with record_path (a
    // file of its own beside it) keeping the URL and the validator the bytes
    // came with. Perform then keeps what the file holds when the record names
    // this URL and asks only for the rest (Range, If-Range on the validator):
    // a 206 from exactly there is written after the kept bytes, a 416 saying
    // the file is already whole leaves it as it is, and any other answer
    // (the image changed, the server ignores ranges) rewrites the file from
    // its start. Without a usable record the file starts empty. A 200 from a
    // server that takes byte ranges and tags the body with a strong ETag or a
    // Last-Modified date gets a new record before its first byte is written;
    // any other answer removes the record, so its bytes are never resumed.
    // The progress callback is told about the whole body, the kept bytes
    // included. The record stays after Perform; the caller removes it (and
    // the file) once it is done with them. 0 on success.
    int Set_Resumable(const char *record_path);

    // Runs the transfer to its end. 0 when it completed (whatever the HTTP
    // status); else a libcurl error number, negated (-2, libcurl's "failed
    // to initialise", when the HTTP service can't be loaded).
    int Perform();

    // HTTP status code of the last response, 0 when there was none.
    long Get_Response_Code();

    // The last Perform completed and the file holds the server's whole body:
    // a 200, or a resumed body (206, or 416 for a file already whole).
    bool Has_Whole_Body() const { return whole_body_; }

    // Bytes of the file the last Perform kept from before, 0 when it fetched
    // the body whole.
    long long Get_Resumed_From() const { return resumed_from_; }

    // The last Perform failed because the connection broke off or stalled
    // once the answer had begun (or a resumed answer did not fit): another
    // Perform may get further. Refusals, TLS, scheme and write failures are
    // not of this kind.
    bool Broke_Off() const { return broke_off_; }

    // Why the last Perform failed, in words (empty after success).
    const char *Get_Error_Text() const { return error_; }

    // The digests asked for (see digests) of the file's whole body, in
    // lower-case hex, computed while it arrived (bytes kept from before read
    // once, before the rest). Empty unless asked for and Has_Whole_Body.
    const char *Get_Md5_Hex() const { return md5_hex_; }
    const char *Get_Sha256_Hex() const { return sha256_hex_; }

    // Settings read by Perform; the defaults suit image downloads.
    long stall_seconds = 60;             // window of the stall detector
    long stall_bytes_per_second = 1024;  // slower than this over the window is a stall
    long connect_timeout_seconds = 30;   // name resolution, connection and TLS handshake
    long max_redirects = 5;
    long long max_bytes = 0;  // a body larger than this fails the transfer (the file then holds a part); 0: no bound
    // Digests of the body to compute as it arrives (into a file only): each
    // costs a core while the body comes, so only those to be checked.
    static constexpr int kMd5 = 1, kSha256 = 2;
    int digests = 0;  // kMd5 | kSha256; 0: none

private:
    std::string url_;
    std::string path_;
    std::string record_path_;
    long mode_ = 0;
    long response_code_ = 0;
    long long resumed_from_ = 0;
    bool whole_body_ = false;
    bool broke_off_ = false;
    void *user_ = nullptr;
    int (*progress_)(void *, double, double, double, double) = nullptr;
    char error_[256] = {};
    char md5_hex_[33] = {};
    char sha256_hex_[65] = {};
};
