// When a container's scheduled backups run and which of them are kept. Not
// exported. The timer the app ships runs the due check every hour; nothing
// of ours loops waiting for the hour.
#pragma once

#include <time.h>

#include <string>
#include <vector>

enum class Backup_Every { kOff, kDaily, kWeekly };

struct Backup_Schedule {
    Backup_Every every = Backup_Every::kOff;
    int hour = 3;     // 0..23, local time
    int weekday = 0;  // 0 Sunday .. 6 Saturday (weekly only)
    int keep = 7;     // scheduled backups kept, 1..100
};

// The schedule file's text ("[Schedule]" with Every = off|daily|weekly,
// Hour = 0-23, Weekday = sun..sat, Keep = 1-100; missing keys keep their
// defaults). 0, or -EINVAL with the failure reason recorded.
int Parse_Backup_Schedule(const std::string &text, Backup_Schedule &out);
// The text of a schedule, as Parse_Backup_Schedule reads it.
std::string Format_Backup_Schedule(const Backup_Schedule &s);

// The latest moment at or before now that the schedule names (local time;
// an hour a clock change skips is the moment after it), or -1 when off.
time_t Last_Backup_Slot(const Backup_Schedule &s, time_t now);
// True when a moment of the schedule has passed since since: the later of
// the last scheduled run and the time the schedule was set. A NAS that was
// off at the hour runs the backup once when it is back, not once per hour
// it missed.
bool Backup_Due(const Backup_Schedule &s, time_t since, time_t now);

struct Backup_Item {
    std::string file;
    time_t made = 0;
    bool scheduled = false;  // made by the schedule (the owner's own are never pruned)
};
// The files of the schedule's backups beyond the newest keep, oldest first.
std::vector<std::string> Backups_To_Prune(std::vector<Backup_Item> items, int keep);
