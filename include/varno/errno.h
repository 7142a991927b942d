// Error numbers: the user-visible ones plus those that never leave the kernel.
#pragma once

#include <uapi/varno/errno.h>

#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER 517
#define EOPENSTALE 518
#define EBADHANDLE 521
#define ENOTSUPP 524
#define ETOOSMALL 525
#define EIOCBQUEUED 529

// The largest error number an error pointer can carry.
#define MAX_ERRNO 4095
