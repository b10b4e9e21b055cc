// pellucor-service backup-due: the scheduled backups that are due, run by
// the app's hourly timer.
#pragma once

// 0 when every due backup was made (or none was due), 1 when one failed.
int Back_Up_Due();
