// Backup and restore jobs started by a request: the job runs in a process
// of its own, detached from the request, holding the container's job lock
// to its end; the request answers once the job has recorded itself.
#pragma once

#include <string>


struct Restore_Request {
    std::string file;  // the backup, in the container's folder
    std::string path;
    std::string new_name;  // empty: the container itself is replaced
    std::string new_display;
};

// True when the name's install entry records an installer that still runs.
bool Installer_Alive(const char *name);

// Start the job and answer the request (success, or the reason it did not start).
void Start_Backup_Job(const char *name);
void Start_Restore_Job(const char *name, const Restore_Request &request);
