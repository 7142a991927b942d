// Tests of the lock calls' kernel side: a lock request that races with the
// close of its descriptor leaves no lock behind, whichever kind it was;
// deadlock detection gives up after eleven owners; a lease's life is
// traced through the "filelock" events.
#include <trace/events/filelock.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_trace_event.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/ftrace_event.h>
#include <varno/mutex.h>
#include <varno/ring_buffer.h>
#include <varno/string.h>
#include <uapi/varno/fcntl.h>

#include "../kernel/trace/trace.h"

namespace {

int locks_on(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	int n = 0;
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next)
		n++;
	return n;
}

} // namespace

// The descriptor is closed (and its number reused for another file) while
// the request is in flight: the request still holds the open file, so the
// lock is taken, and must be taken off again under the request's own owner.
// An open-file-description lock once survived this, because the repeat
// unlocked the process's locks instead.
KTEST(locks, request_racing_close_leaves_no_lock)
{
	KtestPrivateFiles pf;
	if (sys_access("/", 0) != 0)
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ltest_race", 0755), 0L);
	static const struct {
		unsigned int cmd;
		bool reuse; // the number refers to another file afterwards
	} rows[] = {
		{F_SETLK, false}, {F_OFD_SETLK, false}, {F_SETLKW, true}, {F_OFD_SETLKW, true},
	};
	for (const auto &row : rows) {
		long fd = sys_open("/ltest_race/f", O_CREAT | O_RDWR, 0644);
		KT_ASSERT(fd >= 0);
		struct file *filp = fget(static_cast<unsigned int>(fd));
		KT_ASSERT(filp);
		struct inode *inode = file_inode(filp);
		KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0L);
		long other = -1;
		if (row.reuse) {
			other = sys_open("/ltest_race/g", O_CREAT | O_RDWR, 0644);
			KT_EXPECT_EQ(other, fd);
		}
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		fl.l_start = 0;
		fl.l_len = 10;
		KT_EXPECT_EQ(fcntl_setlk(static_cast<unsigned int>(fd), filp, row.cmd, &fl), 0);
		KT_EXPECT_EQ(locks_on(inode), 0);
		// A lock through a live descriptor stays.
		long live = sys_open("/ltest_race/f", O_RDWR, 0);
		KT_ASSERT(live >= 0);
		struct file *live_filp = fget(static_cast<unsigned int>(live));
		KT_EXPECT_EQ(fcntl_setlk(static_cast<unsigned int>(live), live_filp, row.cmd, &fl), 0);
		KT_EXPECT_EQ(locks_on(inode), 1);
		fput(live_filp);
		sys_close(static_cast<unsigned int>(live));
		fput(filp);
		if (other >= 0)
			sys_close(static_cast<unsigned int>(other));
		flush_delayed_fput();
	}
	KT_EXPECT_EQ(sys_unlink("/ltest_race/f"), 0L);
	KT_EXPECT_EQ(sys_unlink("/ltest_race/g"), 0L);
	KT_EXPECT_EQ(sys_rmdir("/ltest_race"), 0L);
}

namespace {

struct file_lock *make_lock(struct file *filp, void *owner, unsigned char type, loff_t start, loff_t end,
			    unsigned int flags)
{
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return nullptr;
	fl->fl_owner = owner;
	fl->fl_file = filp;
	fl->fl_pid = 1;
	fl->fl_type = type;
	fl->fl_start = start;
	fl->fl_end = end;
	fl->fl_flags = flags;
	return fl;
}

} // namespace

// Owner i holds byte i; owners 1 .. n - 1 wait for the next byte and owner
// n for byte 0; then owner 0 asks for byte 1. The cycle closes at the n-th
// waiting-for lock: found up to the eleventh, given up after that. An
// open-file-description request is never checked.
KTEST(locks, deadlock_detection_follows_eleven_owners)
{
	KtestPrivateFiles pf;
	if (sys_access("/", 0) != 0)
		KT_SKIP("no root file system");
	KtestHeldFile held(__kt, "/ltest_deadlock", O_RDWR);
	KT_ASSERT(held.ok());
	struct file *filp = held.file();
	static const struct {
		int n;
		unsigned int caller_flags;
		int result;
	} rows[] = {
		{1, 0, -EDEADLK},
		{2, 0, -EDEADLK},
		{11, 0, -EDEADLK},
		{12, 0, FILE_LOCK_DEFERRED},
		{1, FL_OFDLCK, FILE_LOCK_DEFERRED},
		{2, FL_OFDLCK, FILE_LOCK_DEFERRED},
	};
	static char owners[16];
	for (const auto &row : rows) {
		struct file_lock *waiting[16] = {};
		for (int i = 0; i <= row.n; i++) {
			struct file_lock *fl = make_lock(filp, &owners[i], F_WRLCK, i, i, FL_POSIX);
			KT_ASSERT(fl);
			KT_EXPECT_EQ(posix_lock_file(filp, fl, nullptr), 0);
			locks_free_lock(fl);
		}
		for (int i = 1; i <= row.n; i++) {
			const loff_t want = i < row.n ? i + 1 : 0;
			waiting[i] = make_lock(filp, &owners[i], F_WRLCK, want, want, FL_POSIX | FL_SLEEP);
			KT_ASSERT(waiting[i]);
			KT_EXPECT_EQ(posix_lock_file(filp, waiting[i], nullptr), FILE_LOCK_DEFERRED);
		}
		struct file_lock *request =
			make_lock(filp, &owners[0], F_WRLCK, 1, 1, FL_POSIX | FL_SLEEP | row.caller_flags);
		KT_ASSERT(request);
		KT_EXPECT_EQ(posix_lock_file(filp, request, nullptr), row.result);
		locks_delete_block(request);
		locks_free_lock(request);
		for (int i = 1; i <= row.n; i++) {
			locks_delete_block(waiting[i]);
			locks_free_lock(waiting[i]);
		}
		for (int i = 0; i <= row.n; i++) {
			struct file_lock *fl = make_lock(filp, &owners[i], F_UNLCK, 0, OFFSET_MAX, FL_POSIX);
			KT_ASSERT(fl);
			KT_EXPECT_EQ(posix_lock_file(filp, fl, nullptr), 0);
			locks_free_lock(fl);
		}
		KT_EXPECT_EQ(locks_on(file_inode(filp)), 0);
	}
}

namespace {

// Takes every record of the events from every processor's buffer and
// keeps the first one of each event that names the inode.
void take_lease_records(unsigned long ino, const KtestEnabledEvent *events, filelock_lease_record *out,
			bool *seen, int n)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		while (struct ring_buffer_event *event = ring_buffer_consume(buffer, static_cast<int>(cpu), nullptr,
									     nullptr)) {
			filelock_lease_record rec;
			if (ring_buffer_event_length(event) < sizeof(rec))
				continue;
			memcpy(&rec, ring_buffer_event_data(event), sizeof(rec));
			for (int i = 0; i < n; i++) {
				if (rec.ent.type != events[i].type() || rec.i_ino != ino || seen[i])
					continue;
				out[i] = rec;
				seen[i] = true;
			}
		}
	}
}

} // namespace

// A read lease is added, broken by this task's own write open (which must
// not wait for itself) and given up: each step leaves its record, with the
// lease or the breaker as it stood.
KTEST(locks, lease_steps_are_traced)
{
	KtestPrivateFiles pf;
	if (sys_access("/", 0) != 0)
		KT_SKIP("no root file system");
	KtestHeldFile held(__kt, "/ltest_lease", O_RDONLY);
	KT_ASSERT(held.ok());
	const unsigned int fd = held.fd();
	struct file *filp = held.file();
	struct inode *inode = held.inode();
	{
		const KtestEnabledEvent events[] = {
			KtestEnabledEvent("filelock", "generic_add_lease"),
			KtestEnabledEvent("filelock", "break_lease_noblock"),
			KtestEnabledEvent("filelock", "time_out_leases"),
			KtestEnabledEvent("filelock", "generic_delete_lease"),
		};
		for (const auto &e : events)
			KT_ASSERT(e.ok());
		filelock_lease_record recs[4] = {};
		bool seen[4] = {};

		KT_EXPECT_EQ(fcntl_setlease(fd, filp, F_RDLCK), 0);
		struct file_lock *lease = inode->i_flock;
		KT_ASSERT(lease && IS_LEASE(lease));
		KT_EXPECT_EQ(__break_lease(inode, O_WRONLY, FL_LEASE), -EWOULDBLOCK);
		KT_EXPECT_EQ(fcntl_getlease(filp), F_UNLCK);
		KT_EXPECT_EQ(fcntl_setlease(fd, filp, F_UNLCK), 0);
		KT_EXPECT(inode->i_flock == nullptr);
		take_lease_records(inode->i_ino, events, recs, seen, 4);

		KT_EXPECT(seen[0]);
		KT_EXPECT(recs[0].fl == lease);
		KT_EXPECT_EQ(recs[0].fl_flags, FL_LEASE);
		KT_EXPECT_EQ(recs[0].fl_type, F_RDLCK);
		KT_EXPECT(recs[0].fl_owner == current->files);
		KT_EXPECT_EQ(recs[0].s_dev, inode->i_sb->s_dev);
		// The breaker: no file, the kind of break, the access it wants.
		KT_EXPECT(seen[1]);
		KT_EXPECT(recs[1].fl != lease);
		KT_EXPECT_EQ(recs[1].fl_flags, FL_LEASE);
		KT_EXPECT_EQ(recs[1].fl_type, F_WRLCK);
		// The lease's break was looked at when it was asked for.
		KT_EXPECT(seen[2]);
		KT_EXPECT(recs[2].fl == lease);
		KT_EXPECT_EQ(recs[2].fl_flags, FL_LEASE | FL_UNLOCK_PENDING);
		KT_EXPECT(recs[2].fl_break_time != 0);
		KT_EXPECT(seen[3]);
		KT_EXPECT_EQ(recs[3].fl_type, F_UNLCK);
		KT_EXPECT(recs[3].fl != lease);
	}
}
