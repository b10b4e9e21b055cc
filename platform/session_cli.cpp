// nas-session: create and revoke login sessions from the command line.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "session_store.h"

// Turns one subcommand into one call on the session store, and the outcome into an exit status: 0
// for done, 1 when a session can't be created or revoked, 2 for wrong usage. Tokens and the purge
// count go to stdout, messages to stderr, so a script can capture the results alone.
static int Usage()
{
    fputs(
        "usage: nas-session create USER APP [TTL_SECONDS]   print a new session token\n"
        "                                                     and its anti-forgery token\n"
        "       nas-session revoke TOKEN\n"
        "       nas-session purge\n",
        stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "create") == 0) {
        long long ttl = 12 * 3600;
        if (argc >= 5) {
            char *end = nullptr;
            // strtoll leaves errno alone on success, so an older error would otherwise reject a
            // good number.
            errno = 0;
            ttl = strtoll(argv[4], &end, 10);
            // "90" passes; "90s" stops at the s, and an empty argument leaves end at its start:
            // both are refused.
            if (errno != 0 || end == argv[4] || *end != '\0' || ttl <= 0) return Usage();
        }
        if (argc > 5) return Usage();
        char token[33];
        char csrf[33];
        int rc = Session_Create_With_Csrf(argv[2], argv[3], ttl, token, csrf);
        if (rc != 0) {
            fprintf(stderr, "nas-session: cannot create session: %s\n", strerror(-rc));
            return 1;
        }
        // The session token, then the anti-forgery token requests must carry.
        printf("%s\n%s\n", token, csrf);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "revoke") == 0) {
        int rc = Session_Revoke(argv[2]);
        if (rc != 0) {
            fprintf(stderr, "nas-session: cannot revoke session: %s\n", strerror(-rc));
            return 1;
        }
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "purge") == 0) {
        printf("%d\n", Session_Purge_Expired());
        return 0;
    }
    return Usage();
}
