#include "first_record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

void Detach_From_Request()
{
    own::Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.valid()) {
        dup2(null.get(), STDIN_FILENO);
        dup2(null.get(), STDOUT_FILENO);
        dup2(null.get(), STDERR_FILENO);
    }
    setsid();
}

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
