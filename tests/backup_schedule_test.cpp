// When scheduled backups fall due and which of them the schedule lets go:
// the rules alone, in two time zones (one with clock changes).
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "backup/schedule.h"

namespace {

// A local time of the zone in force.
time_t Local(int y, int mo, int d, int h, int mi = 0, int s = 0)
{
    tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

class Zone {
public:
    explicit Zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        unsetenv("TZ");
        tzset();
    }
};

Backup_Schedule Daily(int hour) { return {Backup_Every::kDaily, hour, 0, 7}; }
Backup_Schedule Weekly(int weekday, int hour) { return {Backup_Every::kWeekly, hour, weekday, 7}; }

}  // namespace

TEST(Backup_Schedule, ReadsWhatAnOwnerCanSetAndRefusesTheRest)
{
    Backup_Schedule s;
    ASSERT_EQ(Parse_Backup_Schedule("[Schedule]\nEvery = weekly\nHour = 23\nWeekday = Sat\nKeep = 100\n", s), 0);
    EXPECT_EQ(s.every, Backup_Every::kWeekly);
    EXPECT_EQ(s.hour, 23);
    EXPECT_EQ(s.weekday, 6);
    EXPECT_EQ(s.keep, 100);
    // Its own text reads back the same.
    Backup_Schedule back;
    ASSERT_EQ(Parse_Backup_Schedule(Format_Backup_Schedule(s), back), 0);
    EXPECT_EQ(Format_Backup_Schedule(back), Format_Backup_Schedule(s));
    // Nothing set: off, with the defaults.
    ASSERT_EQ(Parse_Backup_Schedule("", s), 0);
    EXPECT_EQ(s.every, Backup_Every::kOff);

    for (const char *bad : {"Every = hourly", "Hour = 24", "Hour = -1", "Hour = 3x", "Hour =", "Weekday = funday",
                            "Keep = 0", "Keep = 101", "Keep = 99999999999999999999"}) {
        Backup_Schedule kept = Daily(5);
        EXPECT_EQ(Parse_Backup_Schedule(std::string("[Schedule]\n") + bad + "\n", kept), -EINVAL) << bad;
        EXPECT_EQ(kept.hour, 5) << bad << ": a refused schedule changes nothing";
    }
}

TEST(Backup_Schedule, TheLastMomentItNames)
{
    Zone utc("UTC");
    struct Case {
        const char *what;
        Backup_Schedule s;
        time_t now, slot;
    } cases[] = {
        {"daily, just before the hour", Daily(3), Local(2027, 1, 2, 2, 59, 59), Local(2027, 1, 1, 3)},
        {"daily, at the hour", Daily(3), Local(2027, 1, 2, 3), Local(2027, 1, 2, 3)},
        {"daily, across a new year", Daily(23), Local(2027, 1, 1, 1), Local(2026, 12, 31, 23)},
        // 2027-01-02 is a Saturday.
        {"weekly, on its day after the hour", Weekly(6, 3), Local(2027, 1, 2, 4), Local(2027, 1, 2, 3)},
        {"weekly, on its day before the hour", Weekly(6, 3), Local(2027, 1, 2, 2), Local(2026, 12, 26, 3)},
        {"weekly, another day", Weekly(1, 0), Local(2027, 1, 2, 12), Local(2026, 12, 28, 0)},
        {"off", Backup_Schedule{}, Local(2027, 1, 2, 12), -1},
    };
    for (const auto &c : cases) EXPECT_EQ(Last_Backup_Slot(c.s, c.now), c.slot) << c.what;
}

TEST(Backup_Schedule, ClockChangesNeitherSkipNorRepeatARun)
{
    Zone berlin("Europe/Berlin");
    // 2027-03-28: 02:00 does not happen (the clock goes to 03:00).
    time_t spring = Last_Backup_Slot(Daily(2), Local(2027, 3, 28, 5));
    EXPECT_EQ(spring, Local(2027, 3, 28, 3)) << "the skipped hour's run comes right after it";
    EXPECT_TRUE(Backup_Due(Daily(2), Local(2027, 3, 27, 2), Local(2027, 3, 28, 5)));
    // 2027-10-31: 02:00 happens twice; one slot, so one run.
    time_t autumn = Last_Backup_Slot(Daily(2), Local(2027, 10, 31, 5));
    ASSERT_NE(autumn, -1);
    EXPECT_FALSE(Backup_Due(Daily(2), autumn, autumn + 3600)) << "the repeated hour ran it again";
    EXPECT_FALSE(Backup_Due(Daily(2), autumn, Local(2027, 10, 31, 23)));
    EXPECT_TRUE(Backup_Due(Daily(2), autumn, Local(2027, 11, 1, 2)));
}

TEST(Backup_Schedule, DueOncePerMomentAndOnceAfterAnOutage)
{
    Zone utc("UTC");
    const Backup_Schedule s = Daily(3);
    const time_t slot = Local(2027, 1, 2, 3);
    EXPECT_TRUE(Backup_Due(s, slot - 1, slot + 60));
    EXPECT_FALSE(Backup_Due(s, slot, slot + 60)) << "ran at 03:00 already";
    // Set at 10:00: the first run is the next 03:00, not at once.
    EXPECT_FALSE(Backup_Due(s, Local(2027, 1, 2, 10), Local(2027, 1, 2, 11)));
    EXPECT_TRUE(Backup_Due(s, Local(2027, 1, 2, 10), Local(2027, 1, 3, 3)));
    // Off for five days: one run when back, then none until the next 03:00.
    const time_t back = Local(2027, 1, 8, 14);
    EXPECT_TRUE(Backup_Due(s, Local(2027, 1, 3, 3), back));
    EXPECT_FALSE(Backup_Due(s, back, back + 3600));
    EXPECT_FALSE(Backup_Due(Backup_Schedule{}, 0, back)) << "off is never due";
}

TEST(Backup_Schedule, KeepsTheNewestOfItsOwnAndNoneOfTheOwners)
{
    std::vector<Backup_Item> items;
    for (int i = 0; i < 10; ++i) items.push_back({"s" + std::to_string(i), 1000 + i * 86400, true});
    items.push_back({"mine-old", 10, false});
    items.push_back({"mine-new", 2'000'000'000, false});
    EXPECT_EQ(Backups_To_Prune(items, 7), (std::vector<std::string>{"s0", "s1", "s2"}));
    EXPECT_EQ(Backups_To_Prune(items, 10), std::vector<std::string>{});
    EXPECT_EQ(Backups_To_Prune(items, 1).size(), 9u);
    // Two of the same moment: the choice does not depend on the listing's order.
    std::vector<Backup_Item> twins = {{"b", 5, true}, {"a", 5, true}};
    std::vector<Backup_Item> swapped = {{"a", 5, true}, {"b", 5, true}};
    EXPECT_EQ(Backups_To_Prune(twins, 1), Backups_To_Prune(swapped, 1));
}
