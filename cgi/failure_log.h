// One line in the system log for each failure the CGI program meets, with
// the library's reason when it recorded one. Only names, codes and reasons
// go there: never a cookie, token or password.
#pragma once

// "<act> <name>: <what> (result <rc>): <reason>" at LOG_ERR; name null for a
// failure before the name is known, rc 0 when there is no result to name.
// The library's recorded reason is then cleared, so that it can't stand for
// a later failure.
void Log_Failure(const char *act, const char *name, const char *what, int rc);

// "<act>: <notices>" at LOG_WARNING for what the action's stops had to do by
// force (a container killed when it did not halt in time); nothing when they
// did nothing of the kind. The notices are then cleared.
void Log_Stop_Notices(const char *act);
