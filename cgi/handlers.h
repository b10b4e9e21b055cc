// Action handlers: each writes exactly one reply.
#pragma once

#include "cgi_agent.h"

void Cgi_List_Containers(O_CGI_AGENT *agent);
void Cgi_Start_Container(O_CGI_AGENT *agent);
void Cgi_Stop_Container(O_CGI_AGENT *agent);
void Cgi_Force_Stop_Container(O_CGI_AGENT *agent);
void Cgi_Get_Ip(O_CGI_AGENT *agent);
void Cgi_Get_Settings(O_CGI_AGENT *agent);
void Cgi_Set_Settings(O_CGI_AGENT *agent);
void Cgi_Install_Container(O_CGI_AGENT *agent, int reset);
void Cgi_Get_Progress(O_CGI_AGENT *agent);
// The reason an install keeps in its progress entry, when it keeps one.
void Cgi_Get_Install_Detail(O_CGI_AGENT *agent);
void Cgi_Stop_Install(O_CGI_AGENT *agent);
// Takes an installed container's root filesystem and cached image away,
// keeping its catalog entry and settings; replies with the bytes freed.
void Cgi_Remove_Container(O_CGI_AGENT *agent);
// Free space of the app's volume, the kept size of each installed container
// and the estimated room of installs whose image size is known.
void Cgi_Get_Usage(O_CGI_AGENT *agent);
// The shared folder: the NAS folder, where containers see it, and the
// account that their files there belong to on the NAS.
void Cgi_Get_Share(O_CGI_AGENT *agent);
// The NAS's HDMI outputs and how many have a display connected.
void Cgi_Get_Display(O_CGI_AGENT *agent);

// Image servers (images.cpp): what they offer for this NAS, adding and
// removing catalog entries from them, and where each entry's image is
// believed from.
void Cgi_List_Images(O_CGI_AGENT *agent);
void Cgi_Add_Distribution(O_CGI_AGENT *agent);
void Cgi_Remove_Distribution(O_CGI_AGENT *agent);
void Cgi_Get_Sources(O_CGI_AGENT *agent);

// Backups (backups.cpp, backup_download.cpp): a container's list and
// schedule, a backup or restore job with its progress and cancel, a look at
// one before a restore, deleting and downloading one, and the folder.
void Cgi_List_Backups(O_CGI_AGENT *agent);
void Cgi_Backup_Container(O_CGI_AGENT *agent);
void Cgi_Get_Backup_Progress(O_CGI_AGENT *agent);
void Cgi_Cancel_Backup(O_CGI_AGENT *agent);
void Cgi_Get_Backup_Info(O_CGI_AGENT *agent);
void Cgi_Restore_Backup(O_CGI_AGENT *agent);
void Cgi_Delete_Backup(O_CGI_AGENT *agent);
void Cgi_Set_Backup_Schedule(O_CGI_AGENT *agent);
void Cgi_Set_Backup_Folder(O_CGI_AGENT *agent);
void Cgi_Prepare_Download(O_CGI_AGENT *agent);
// A ticket's download: checks the session itself (a link carries no
// anti-forgery header), then writes the file with its own header.
void Serve_Backup_Download(O_CGI_AGENT *agent);
