// Open flags, fcntl commands, the *at() flag words and seek origins, as
// user programs pass them.
#pragma once

#include <varno/types.h>

// Open flags (the access mode is flags & O_ACCMODE).
#define O_ACCMODE 00000003
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_NDELAY O_NONBLOCK
#define O_DSYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECT 0x4000
#define O_LARGEFILE 0x8000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
// O_SYNC's own bit; O_SYNC always carries O_DSYNC with it.
#define __O_SYNC 0x100000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_PATH 0x200000
// O_TMPFILE's own bit; O_TMPFILE always carries O_DIRECTORY with it.
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define O_TMPFILE_MASK (__O_TMPFILE | O_DIRECTORY | O_CREAT)

// fcntl commands.
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_GETOWNER_UIDS 17
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034

// Record-lock and lease types (struct flock's l_type, F_SETLEASE's argument).
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

// flock operations: LOCK_NB is or-ed into the others.
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define FLOCK_MANDATORY 32
#define FLOCK_MAND_READ 64
#define FLOCK_MAND_WRITE 128

// The record F_GETLK, F_SETLK and F_SETLKW (and their open-file-description
// forms) read and write.
struct flock {
	short l_type;
	short l_whence;
	long long l_start;
	long long l_len; // 0: to end of file; negative: the bytes before l_start
	int l_pid;
};
static_assert(sizeof(struct flock) == 32);
static_assert(__builtin_offsetof(struct flock, l_whence) == 2);
static_assert(__builtin_offsetof(struct flock, l_start) == 8);
static_assert(__builtin_offsetof(struct flock, l_len) == 16);
static_assert(__builtin_offsetof(struct flock, l_pid) == 24);

// F_GETFD/F_SETFD: the descriptor's close-on-exec flag.
#define FD_CLOEXEC 1

// F_SETOWN_EX/F_GETOWN_EX owner kinds.
#define F_OWNER_TID 0
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2

struct f_owner_ex {
	int type;
	int pid; // pid_t
};
static_assert(sizeof(struct f_owner_ex) == 8);
static_assert(__builtin_offsetof(struct f_owner_ex, pid) == 4);

// The directory-descriptor value meaning "the working directory".
#define AT_FDCWD (-100)
// Flag words of the *at() calls.
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000

// fallocate modes.
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#define FALLOC_FL_ZERO_RANGE 0x10

// Seek origins.
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE
