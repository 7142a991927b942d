// A POSIX message queue's attributes as user programs see them (x86-64).
#pragma once

struct mq_attr {
	long mq_flags;   // O_NONBLOCK or 0
	long mq_maxmsg;  // most messages the queue holds
	long mq_msgsize; // largest message
	long mq_curmsgs; // messages now queued
	long __reserved[4];
};
static_assert(sizeof(mq_attr) == 64 && __builtin_offsetof(mq_attr, mq_curmsgs) == 24);
