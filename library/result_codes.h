// The library's own results, beside the negative errno values it also
// returns. The CGI program turns these into the page's error codes.
#pragma once

enum Result_Code : int {
    // Download_Container: the server answered, but not with 200 (a 404 most
    // often): it does not offer the image or its md5 file.
    DOWNLOAD_NOT_FOUND = -310,
    // Download_Container: the transfer did not complete (refused, cut,
    // stalled, a scheme other than http/https, TLS refused).
    DOWNLOAD_BROKE_OFF = -313,
    // Download_Container: the image does not match its md5 file, or a local
    // image has no usable md5 file.
    DOWNLOAD_BAD_CHECKSUM = -182,
    // Get_Container_Cache (Check_MD5sum): no md5 file, or it has no line.
    DOWNLOAD_NO_CHECKSUM = -156,
    // Install_Container: the image can't be opened as an archive (or its xz
    // decoder can't be set up).
    UNPACK_NOT_AN_ARCHIVE = -3,
    // Get_Install_Progress: the entry's status is missing or not one we know.
    PROGRESS_BAD_STATUS = -231,
    // Start_Container: the container's settings file can't be read.
    START_NO_SETTINGS = -230,
    // Stop_Install_Progress: the installer already starts the container; the
    // install can no longer be cancelled.
    CANCEL_TOO_LATE = -5,
    // The error code of a progress entry whose installer ended before it
    // finished (a positive code, stored beside status -1).
    INSTALLER_GONE = 3201,
};
