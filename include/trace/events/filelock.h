// The lease trace events (system "filelock"): one record layout for a lease
// added or removed, each breaking lease looked at for expiry, and a
// breaker that gives up, goes to sleep or wakes. The record is seen by user
// space, hence the asserts.
#pragma once

#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_generic_add_lease;
extern struct tracepoint __tracepoint_generic_delete_lease;
extern struct tracepoint __tracepoint_time_out_leases;
extern struct tracepoint __tracepoint_break_lease_noblock;
extern struct tracepoint __tracepoint_break_lease_block;
extern struct tracepoint __tracepoint_break_lease_unblock;
}

// (inode, lease): the new lease, before it is added.
inline constexpr tracepoint_event<__tracepoint_generic_add_lease, struct inode *, struct file_lock *>
	trace_generic_add_lease;
// (inode, record): the record asking for the removal, before it is made.
inline constexpr tracepoint_event<__tracepoint_generic_delete_lease, struct inode *, struct file_lock *>
	trace_generic_delete_lease;
// (inode, lease): each breaking lease, before its deadlines are checked.
inline constexpr tracepoint_event<__tracepoint_time_out_leases, struct inode *, struct file_lock *>
	trace_time_out_leases;
// (inode, breaker): the break returns -EWOULDBLOCK.
inline constexpr tracepoint_event<__tracepoint_break_lease_noblock, struct inode *, struct file_lock *>
	trace_break_lease_noblock;
// (inode, breaker): before the breaker sleeps.
inline constexpr tracepoint_event<__tracepoint_break_lease_block, struct inode *, struct file_lock *>
	trace_break_lease_block;
// (inode, breaker): after the breaker woke.
inline constexpr tracepoint_event<__tracepoint_break_lease_unblock, struct inode *, struct file_lock *>
	trace_break_lease_unblock;

// Class filelock_lease.
struct filelock_lease_record {
	struct trace_entry ent;
	struct file_lock *fl;
	unsigned long i_ino;
	dev_t s_dev;
	struct file_lock *fl_next;
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;

	// A breaker has no file: the inode is passed beside the record.
	void assign(struct inode *inode, struct file_lock *lock)
	{
		fl = lock;
		i_ino = inode->i_ino;
		s_dev = inode->i_sb ? inode->i_sb->s_dev : 0;
		fl_next = lock->fl_next;
		fl_owner = lock->fl_owner;
		fl_flags = lock->fl_flags;
		fl_type = lock->fl_type;
		fl_break_time = lock->fl_break_time;
		fl_downgrade_time = lock->fl_downgrade_time;
	}
};
static_assert(__builtin_offsetof(filelock_lease_record, fl) == 8);
static_assert(__builtin_offsetof(filelock_lease_record, i_ino) == 16);
static_assert(__builtin_offsetof(filelock_lease_record, s_dev) == 24);
static_assert(sizeof(dev_t) == 4);
static_assert(__builtin_offsetof(filelock_lease_record, fl_next) == 32);
static_assert(__builtin_offsetof(filelock_lease_record, fl_owner) == 40);
static_assert(__builtin_offsetof(filelock_lease_record, fl_flags) == 48);
static_assert(__builtin_offsetof(filelock_lease_record, fl_type) == 52);
static_assert(__builtin_offsetof(filelock_lease_record, fl_break_time) == 56);
static_assert(__builtin_offsetof(filelock_lease_record, fl_downgrade_time) == 64);
static_assert(sizeof(filelock_lease_record) == 72);
