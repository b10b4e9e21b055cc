// Every code the CGI program answers with, and every code an install ends
// with; the web page words each of them (web/messages.js).
#pragma once

// Codes of the replies to requests.
enum Reply_Code : int {
    REPLY_NO_SESSION = 5000,      // no live login session for the app (no message, no header)
    REPLY_UNKNOWN_ACT = 5301,     // act absent or not an action name (no message, no header)
    REPLY_NO_NAME = 5303,         // the request names no container
    REPLY_BAD_PARAM = 3202,       // a name outside the catalog, or remove not a boolean
    REPLY_NOT_DEFINED = 5005,     // no container of that name is defined
    REPLY_NOT_READ = 5006,        // settings or catalog unreadable, or no install entry to follow
    REPLY_WRONG_STATE = 5008,     // the container is already stopped, or its installer still runs
    REPLY_NOT_RUNNING = 5009,     // the container is not running
    REPLY_NOT_SAVED = 5019,       // the settings file was not written
    REPLY_ACTION_FAILED = 5401,   // a start, stop, restart, fork, address or cancel failed
    REPLY_LOCK_TIMEOUT = 5613,    // a lock was not obtained within its time-out
    REPLY_NETWORK_FAILED = 5802,  // the container could not be attached to the interface
    REPLY_NO_SERVER = 5701,       // no image server of that name
    REPLY_NOT_IN_INDEX = 5702,    // the server offers no such image for this NAS
    REPLY_SERVER_FAILED = 5703,   // the image server could not be reached or its index is unreadable
    REPLY_NOT_REMOVABLE = 5704,   // the entry was not added from an image server, or it is installed or being installed
    REPLY_NO_BACKUP = 5901,       // no backup of that name in the container's backups
    REPLY_BACKUP_REFUSED = 5902,  // the backup archive is damaged, truncated or tampered with (reason in the message)
    REPLY_NO_ROOM = 5903,         // not enough free space (needed and free in the reply)
    REPLY_JOB_RUNNING = 5904,     // a backup or restore of the container runs
    REPLY_BACKUP_FOLDER = 5905,   // the backup folder can't be used (reason in the message)
};

// Codes a failed install keeps in its progress entry beside status -1.
enum Install_Code : int {
    INSTALL_NOT_OFFERED = 5601,     // the server answered the image or its MD5 file with a status other than 200
    INSTALL_TRANSFER_BROKE = 5616,  // the transfer of the image or of its MD5 file failed
    INSTALL_BAD_CHECKSUM = 6202,    // the image failed its MD5 or SHA-256 check
    INSTALL_NO_SPACE = 5043,        // unpacking failed with little free space on volume 1
    INSTALL_OTHER_FAILURE = 5401,   // any other download or unpacking failure
    INSTALL_INSTALLER_GONE = 3201,  // the installer ended before it finished (written by the entry's reader)
};
