// The status values of an install progress entry.
#pragma once

enum Install_Status : int {
    INSTALL_FAILED = -1,      // with the error code (and a reason) beside it
    INSTALL_DOWNLOADING = 0,  // fetching and checking the image
    INSTALL_UNPACKING = 1,    // unpacking and first settings
    INSTALL_STARTING = 2,     // unpacked; the container is being started
    INSTALL_FINISHED = 3,
};
