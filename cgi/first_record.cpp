#include "first_record.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

void Tell_First_Record(own::Fd report, bool written)
{
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    char byte = written ? 'k' : 'x';
    ssize_t n;
    do {
        n = write(report.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    sigaction(SIGPIPE, &old, nullptr);
}

bool First_Record_Told(const own::Fd &report)
{
    char byte = 0;
    ssize_t n;
    do {
        n = read(report.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && byte == 'k';
}
