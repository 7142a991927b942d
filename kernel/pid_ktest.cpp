// Process numbers: allocation order, the wrap to RESERVED_PIDS, exhaustion,
// and lookups through the hash.
#include <varno/ktest.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>

namespace {

// Shrinks pid_max for one test and puts it (and last_pid) back after.
class ShrunkPidMax {
public:
	[[nodiscard]] explicit ShrunkPidMax(int limit) : old_max_(pid_max), old_last_(init_pid_ns.last_pid)
	{
		pid_max = limit;
	}
	~ShrunkPidMax()
	{
		pid_max = old_max_;
		init_pid_ns.last_pid = old_last_;
	}
	ShrunkPidMax(const ShrunkPidMax &) = delete;
	ShrunkPidMax &operator=(const ShrunkPidMax &) = delete;

private:
	int old_max_;
	int old_last_;
};

constexpr int kLimit = RESERVED_PIDS + 40;

} // namespace

// Past pid_max - 1 allocation wraps to 300 (not 1), skipping numbers in
// use; with every number from 300 up taken it fails, even though numbers
// below 300 are free.
KTEST(pid, wrap_goes_to_reserved_and_skips_numbers_in_use)
{
	rcu_read_lock();
	bool window_free = next_pidmap(&init_pid_ns, RESERVED_PIDS - 1) < 0 ||
			   next_pidmap(&init_pid_ns, RESERVED_PIDS - 1) >= kLimit;
	bool low_free = false;
	for (int nr = 1; nr < RESERVED_PIDS && !low_free; nr++)
		low_free = find_pid_ns(nr, &init_pid_ns) == nullptr;
	rcu_read_unlock();
	if (!window_free || !low_free)
		KT_SKIP("numbers from 300 up are in use");

	ShrunkPidMax shrink(kLimit);
	init_pid_ns.last_pid = kLimit - 1;
	static struct pid *pids[kLimit];
	int n = 0;
	bool in_order = true;
	while (n < kLimit) {
		struct pid *pid = alloc_pid(&init_pid_ns);
		if (!pid)
			break;
		in_order &= pid_nr(pid) == RESERVED_PIDS + n;
		pids[n++] = pid;
	}
	KT_EXPECT(in_order);
	KT_EXPECT_EQ(n, kLimit - RESERVED_PIDS);

	// Two numbers come free; the next wrap finds them in order.
	const int holes[2] = {5, 20};
	for (int hole : holes) {
		free_pid(pids[hole]);
		pids[hole] = nullptr;
	}
	struct pid *again[3];
	for (auto &pid : again)
		pid = alloc_pid(&init_pid_ns);
	KT_EXPECT(again[0] && pid_nr(again[0]) == RESERVED_PIDS + holes[0]);
	KT_EXPECT(again[1] && pid_nr(again[1]) == RESERVED_PIDS + holes[1]);
	KT_EXPECT(again[2] == nullptr);

	for (auto *pid : again)
		if (pid)
			free_pid(pid);
	for (int i = 0; i < n; i++)
		if (pids[i])
			free_pid(pids[i]);
}

// A hashed number is found in its namespace and maps back; once freed it
// is gone from the hash.
KTEST(pid, lookup_finds_the_number_until_it_is_freed)
{
	struct pid *pid = alloc_pid(&init_pid_ns);
	KT_ASSERT(pid);
	int nr = pid_nr(pid);
	rcu_read_lock();
	KT_EXPECT(find_pid_ns(nr, &init_pid_ns) == pid);
	KT_EXPECT_EQ(pid_nr_ns(pid, &init_pid_ns), nr);
	KT_EXPECT(ns_of_pid(pid) == &init_pid_ns);
	KT_EXPECT(pid_task(pid, PIDTYPE_PID) == nullptr);
	rcu_read_unlock();
	KT_EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);

	free_pid(pid);
	rcu_read_lock();
	KT_EXPECT(find_pid_ns(nr, &init_pid_ns) == nullptr);
	rcu_read_unlock();
	// next_pidmap skips it too.
	KT_EXPECT(next_pidmap(&init_pid_ns, static_cast<unsigned int>(nr - 1)) != nr);
	put_pid(nullptr);
}

// The current task is found by its number, and its numbers agree.
KTEST(pid, current_task_by_number)
{
	rcu_read_lock();
	KT_EXPECT(find_task_by_vpid(task_pid_vnr(current)) == current);
	rcu_read_unlock();
	KT_EXPECT_EQ(task_pid_vnr(current), current->pid);
	KT_EXPECT_EQ(task_tgid_vnr(current), current->tgid);
	KT_EXPECT(task_active_pid_ns(current) == &init_pid_ns);
	KT_EXPECT_EQ(next_pidmap(&init_pid_ns, PID_MAX_LIMIT), -1);
}
