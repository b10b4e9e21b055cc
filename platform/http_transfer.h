// HTTP transfers on libcurl, one object per transfer.
//
// Only http and https are spoken, redirects included (a redirect to any other
// scheme fails the transfer), certificates and host names are verified, the
// number of redirects is bounded, connecting has a time-out and a transfer
// that moves almost nothing for a while fails: a transfer never hangs for
// ever. Callbacks run inside Perform on the caller's thread.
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
    // Perform starts, with mode for a new file (0 means 0644). Once Perform
    // has completed the file holds exactly the body. 0 on success.
    int Set_Write_Callback_Download(const char *path, long mode);

    // callback(user, download total, downloaded, upload total, uploaded) is
    // called during Perform, often (libcurl's transfer-info callback); a
    // non-zero result aborts the transfer. 0 on success.
    int Set_Progress_Callback_Custom(void *user, int (*callback)(void *, double, double, double, double));

    // Runs the transfer to its end. 0 when it completed (whatever the HTTP
    // status); else a libcurl error number, negated (-2, libcurl's "failed
    // to initialise", when the HTTP service can't be loaded).
    int Perform();

    // HTTP status code of the last response, 0 when there was none.
    long Get_Response_Code();

    // Why the last Perform failed, in words (empty after success).
    const char *Get_Error_Text() const { return error_; }

    // Settings read by Perform; the defaults suit image downloads.
    long stall_seconds = 60;             // window of the stall detector
    long stall_bytes_per_second = 1024;  // slower than this over the window is a stall
    long connect_timeout_seconds = 30;   // name resolution, connection and TLS handshake
    long max_redirects = 5;
    std::string ca_file;                 // trust anchors (PEM file) instead of the system's; empty: the system's

private:
    std::string url_;
    std::string path_;
    long mode_ = 0;
    long response_code_ = 0;
    void *user_ = nullptr;
    int (*progress_)(void *, double, double, double, double) = nullptr;
    char error_[256] = {};
};
