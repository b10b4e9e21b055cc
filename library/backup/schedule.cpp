#include "backup/schedule.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "conf_file.h"
#include "failure_reason.h"
#include "own.h"

namespace {

constexpr const char *kSection = "Schedule";
constexpr const char *kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

int Refuse(const char *key, const char *value)
{
    Set_Failure_Reason("the backup schedule's %s is not one it can be: %s", key, value);
    return -EINVAL;
}

// Whole decimal numbers in range only.
bool Read_Number(const char *text, int low, int high, int &out)
{
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno || end == text || *end || n < low || n > high) return false;
    out = static_cast<int>(n);
    return true;
}

// Today's (or the given day's) hour in local time; a clock change that skips
// the hour gives the moment after it.
time_t At_Hour(const tm &day, int hour)
{
    tm t = day;
    t.tm_hour = hour;
    t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

int Parse_Backup_Schedule(const std::string &text, Backup_Schedule &out)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    if (Parse_Conf_Text(text.data(), text.size(), &raw) != 0) {
        Set_Failure_Reason("the backup schedule can't be read");
        return -EINVAL;
    }
    own::Ptr<_T_STR_SECT_NODE_, Release_Sect_List> sections(raw);
    Backup_Schedule s;
    for (_T_STR_SECT_NODE_ *sect = sections.get(); sect; sect = sect->next) {
        if (strcmp(sect->name, kSection) != 0) continue;
        for (_T_STR_PAIR_NODE_ *p = sect->pairs; p; p = p->next) {
            if (!p->key || !p->value) continue;
            if (strcasecmp(p->key, "Every") == 0) {
                if (strcasecmp(p->value, "off") == 0)
                    s.every = Backup_Every::kOff;
                else if (strcasecmp(p->value, "daily") == 0)
                    s.every = Backup_Every::kDaily;
                else if (strcasecmp(p->value, "weekly") == 0)
                    s.every = Backup_Every::kWeekly;
                else
                    return Refuse("Every", p->value);
            } else if (strcasecmp(p->key, "Hour") == 0) {
                if (!Read_Number(p->value, 0, 23, s.hour)) return Refuse("Hour", p->value);
            } else if (strcasecmp(p->key, "Weekday") == 0) {
                auto day = std::find_if(std::begin(kDays), std::end(kDays),
                                        [&](const char *d) { return strcasecmp(d, p->value) == 0; });
                if (day == std::end(kDays)) return Refuse("Weekday", p->value);
                s.weekday = static_cast<int>(day - std::begin(kDays));
            } else if (strcasecmp(p->key, "Keep") == 0) {
                if (!Read_Number(p->value, 1, 100, s.keep)) return Refuse("Keep", p->value);
            }
        }
    }
    out = s;
    return 0;
}

std::string Format_Backup_Schedule(const Backup_Schedule &s)
{
    const char *every = s.every == Backup_Every::kDaily ? "daily" : s.every == Backup_Every::kWeekly ? "weekly" : "off";
    return std::string("[") + kSection + "]\nEvery = " + every + "\nHour = " + std::to_string(s.hour) +
           "\nWeekday = " + kDays[s.weekday >= 0 && s.weekday < 7 ? s.weekday : 0] +
           "\nKeep = " + std::to_string(s.keep) + "\n";
}

time_t Last_Backup_Slot(const Backup_Schedule &s, time_t now)
{
    if (s.every == Backup_Every::kOff) return -1;
    tm day = {};
    if (!localtime_r(&now, &day)) return -1;
    // At most a week back (eight days: today's hour may still be ahead).
    for (int back = 0; back <= 7; ++back) {
        tm d = day;
        d.tm_mday -= back;
        d.tm_hour = 12;  // noon: a day's date, whatever the clock changes do
        d.tm_isdst = -1;
        if (mktime(&d) == -1) return -1;
        if (s.every == Backup_Every::kWeekly && d.tm_wday != s.weekday) continue;
        time_t slot = At_Hour(d, s.hour);
        if (slot != -1 && slot <= now) return slot;
    }
    return -1;
}

bool Backup_Due(const Backup_Schedule &s, time_t since, time_t now)
{
    time_t slot = Last_Backup_Slot(s, now);
    return slot != -1 && slot > since;
}

std::vector<std::string> Backups_To_Prune(std::vector<Backup_Item> items, int keep)
{
    items.erase(std::remove_if(items.begin(), items.end(), [](const Backup_Item &i) { return !i.scheduled; }),
                items.end());
    // Newest first; the same moment is ordered by name so the choice is stable.
    std::sort(items.begin(), items.end(), [](const Backup_Item &a, const Backup_Item &b) {
        return a.made != b.made ? a.made > b.made : a.file > b.file;
    });
    std::vector<std::string> gone;
    for (size_t i = items.size(); i-- > static_cast<size_t>(std::max(keep, 0));) gone.push_back(items[i].file);
    return gone;
}
