// The word a forked long job (installer, backup, restore) sends the request
// that forked it once it has recorded itself: the request answers only
// then, so a job that can't record itself is never reported as started.
#pragma once

#include "own.h"

// The job's side, first: out of the request's output and session, so the
// web server sees the reply end and a kill of the request's group does not
// reach the job.
void Detach_From_Request();
// The job's side: whether its first record is written. A request killed
// meanwhile must not take the job with it (SIGPIPE).
void Tell_First_Record(own::Fd report, bool written);
// The request's side: true when the job said its record is written.
bool First_Record_Told(const own::Fd &report);
