// In-kernel tests of the quota core and charging on a bare instance: a
// quota format of the test's own keeps its records in memory, behind a
// quota file that is an in-memory buffer. The cases: reserving, claiming
// and reclaiming space against a hard limit with a charge that fails;
// a record allocation that fails before it succeeds; and set_dqblk's
// field-mask, range and grace rules.
#include "dquot_internal.h"
#include "../vfs_test_sb.h"

#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/quota.h>
#include <varno/stat.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>

namespace {

constexpr int test_format_id = 0x7e;
constexpr u32 test_user = 5000;

// The quota file's bytes: only the header matters to this format.
char test_quota_file[MAXQUOTAS][64];

// Records of the format, by user id; none is kept beyond the test.
struct test_record {
	u32 id;
	bool used;
	struct mem_dqblk dqb;
};
test_record test_records[8];
int commits;

// Record allocations to refuse before one is given.
int refuse_allocations;
int refused;

// Reserved space of the test inodes (one counter is enough: one inode
// reserves at a time).
s64 reserved_counter;

ssize_t test_quota_read(struct super_block *, int type, char *data, size_t len, loff_t off)
{
	if (off >= static_cast<loff_t>(sizeof(test_quota_file[type])))
		return 0;
	len = min(len, sizeof(test_quota_file[type]) - static_cast<size_t>(off));
	memcpy(data, test_quota_file[type] + off, len);
	return static_cast<ssize_t>(len);
}

ssize_t test_quota_write(struct super_block *, int type, const char *data, size_t len, loff_t off)
{
	if (off >= static_cast<loff_t>(sizeof(test_quota_file[type])))
		return -ENOSPC;
	len = min(len, sizeof(test_quota_file[type]) - static_cast<size_t>(off));
	memcpy(test_quota_file[type] + off, data, len);
	return static_cast<ssize_t>(len);
}

int test_check_file(struct super_block *, int type) { return test_quota_file[type][0] == 'Q'; }
int test_read_info(struct super_block *sb, int type)
{
	sb->s_dquot.info[type].dqi_bgrace = 100;
	sb->s_dquot.info[type].dqi_igrace = 200;
	sb->s_dquot.info[type].dqi_maxblimit = 1u << 20;
	sb->s_dquot.info[type].dqi_maxilimit = 1000;
	return 0;
}
int test_write_info(struct super_block *sb, int type)
{
	clear_bit(DQF_INFO_DIRTY_B, &sb->s_dquot.info[type].dqi_flags);
	return 0;
}
int test_read_dqblk(struct dquot *dquot)
{
	u32 id = from_kqid(&init_user_ns, dquot->dq_id);
	for (size_t i = 0; i < ARRAY_SIZE(test_records); i++) {
		if (test_records[i].used && test_records[i].id == id) {
			SpinLockGuard data(dq_data_lock);
			dquot->dq_dqb = test_records[i].dqb;
			dquot->dq_off = static_cast<loff_t>(i + 1);
			return 0;
		}
	}
	set_bit(DQ_FAKE_B, &dquot->dq_flags);
	return 0;
}
int test_commit_dqblk(struct dquot *dquot)
{
	commits++;
	if (!dquot->dq_off) {
		for (size_t i = 0; i < ARRAY_SIZE(test_records); i++) {
			if (!test_records[i].used) {
				test_records[i].used = true;
				test_records[i].id = from_kqid(&init_user_ns, dquot->dq_id);
				dquot->dq_off = static_cast<loff_t>(i + 1);
				break;
			}
		}
		if (!dquot->dq_off)
			return -ENOSPC;
	}
	SpinLockGuard data(dq_data_lock);
	test_records[dquot->dq_off - 1].dqb = dquot->dq_dqb;
	return 0;
}

const struct quota_format_ops test_format_ops = {
	.check_quota_file = test_check_file,
	.read_file_info = test_read_info,
	.write_file_info = test_write_info,
	.read_dqblk = test_read_dqblk,
	.commit_dqblk = test_commit_dqblk,
};

struct quota_format_type test_format = {test_format_id, &test_format_ops, nullptr, nullptr};

struct dquot *test_alloc_dquot(struct super_block *sb, int type)
{
	if (refused < refuse_allocations) {
		refused++;
		return nullptr;
	}
	return dquot_alloc(sb, type);
}

s64 *test_reserved_space(struct inode *) { return &reserved_counter; }

// The defaults, with allocations that can be refused and a reserved-space
// counter.
const struct dquot_operations test_dquot_ops = {
	.write_dquot = dquot_commit,
	.alloc_dquot = test_alloc_dquot,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_reserved_space = test_reserved_space,
};

void test_quota_evict(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	dquot_drop(inode);
}

const struct super_operations test_quota_sops = [] {
	struct super_operations s = {};
	s.evict_inode = test_quota_evict;
	s.drop_inode = generic_delete_inode;
	s.quota_read = test_quota_read;
	s.quota_write = test_quota_write;
	return s;
}();

// A bare instance with user quota on through the test format; the quota
// file is inode 1. The test runs without CAP_SYS_RESOURCE, which would let
// its charges pass the limits.
struct quota_fixture {
	struct super_block *sb = nullptr;
	struct inode *qfile = nullptr;
	const struct cred *saved_cred = nullptr;
	struct cred *limited = nullptr;

	int setup()
	{
		memset(test_records, 0, sizeof(test_records));
		memset(test_quota_file, 0, sizeof(test_quota_file));
		test_quota_file[USRQUOTA][0] = 'Q';
		commits = refused = refuse_allocations = 0;
		reserved_counter = 0;
		limited = prepare_creds();
		if (!limited)
			return -ENOMEM;
		cap_lower(limited->cap_effective, CAP_SYS_RESOURCE);
		saved_cred = override_creds(limited);
		register_quota_format(&test_format);
		sb = test_sb_create();
		if (!sb)
			return -ENOMEM;
		sb->s_op = &test_quota_sops;
		sb->dq_op = &test_dquot_ops;
		sb->s_qcop = &dquot_quotactl_ops;
		mutex_init(&sb->s_dquot.dqio_mutex);
		mutex_init(&sb->s_dquot.dqonoff_mutex);
		init_rwsem(&sb->s_dquot.dqptr_sem);
		sb->s_dquot.flags = DQUOT_QUOTA_SYS_FILE;
		qfile = test_inode(sb, 1, S_IFREG | 0600);
		if (!qfile)
			return -ENOMEM;
		qfile->i_flags |= S_NOQUOTA;
		return dquot_enable(qfile, USRQUOTA, test_format_id, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	}

	// An inode of the test user, with its records attached.
	struct inode *user_inode(unsigned long ino)
	{
		struct inode *inode = test_inode(sb, ino, S_IFREG | 0644);
		if (!inode)
			return nullptr;
		inode->i_uid = KUIDT_INIT(test_user);
		dquot_initialize(inode);
		return inode;
	}

	int set_limits(u64 bhard_kib, u64 bsoft_kib, u64 ihard, u64 isoft)
	{
		struct fs_disk_quota d{};
		d.d_fieldmask = FS_DQ_BHARD | FS_DQ_BSOFT | FS_DQ_IHARD | FS_DQ_ISOFT;
		d.d_blk_hardlimit = bhard_kib;
		d.d_blk_softlimit = bsoft_kib;
		d.d_ino_hardlimit = ihard;
		d.d_ino_softlimit = isoft;
		return dquot_set_dqblk(sb, make_kqid_uid(KUIDT_INIT(test_user)), &d);
	}

	~quota_fixture()
	{
		if (sb) {
			dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
			iput(qfile);
			test_sb_destroy(sb);
		}
		unregister_quota_format(&test_format);
		if (saved_cred) {
			revert_creds(saved_cred);
			put_cred(limited);
		} else if (limited) {
			put_cred(limited);
		}
	}
};

struct mem_dqblk usage_of(struct inode *inode)
{
	SpinLockGuard data(dq_data_lock);
	return inode->i_dquot[USRQUOTA]->dq_dqb;
}

} // namespace

KTEST(quota, reserve_claim_and_reclaim_against_the_hard_limit)
{
	quota_fixture f;
	KT_ASSERT_EQ(f.setup(), 0);
	KT_ASSERT_EQ(f.set_limits(4, 0, 0, 0), 0); // 4096 bytes hard
	struct inode *inode = f.user_inode(10);
	KT_ASSERT(inode != nullptr);
	KT_ASSERT(inode->i_dquot[USRQUOTA] != nullptr);

	// Reserving: the record's reserved space and the inode's counter.
	KT_EXPECT_EQ(dquot_reserve_space(inode, 3000), 0);
	KT_EXPECT_EQ(usage_of(inode).dqb_rsvspace, 3000);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 0);
	KT_EXPECT_EQ(inode_get_rsv_space(inode), 3000);
	// A reservation past the limit fails and changes nothing.
	KT_EXPECT_EQ(dquot_reserve_space(inode, 2000), -EDQUOT);
	KT_EXPECT_EQ(usage_of(inode).dqb_rsvspace, 3000);
	KT_EXPECT_EQ(inode_get_rsv_space(inode), 3000);
	// So does an allocation: reserved space counts against the limit.
	KT_EXPECT_EQ(dquot_alloc_space(inode, 1100), -EDQUOT);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 0);
	KT_EXPECT_EQ(inode_get_bytes(inode), 0);

	// Claiming turns reserved into used space, in the inode too.
	KT_EXPECT_EQ(dquot_claim_space_nodirty(inode, 3000), 0);
	KT_EXPECT_EQ(usage_of(inode).dqb_rsvspace, 0);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 3000);
	KT_EXPECT_EQ(inode_get_rsv_space(inode), 0);
	KT_EXPECT_EQ(inode_get_bytes(inode), 3000);

	// Reclaiming turns it back.
	dquot_reclaim_space_nodirty(inode, 1000);
	KT_EXPECT_EQ(usage_of(inode).dqb_rsvspace, 1000);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 2000);
	KT_EXPECT_EQ(inode_get_rsv_space(inode), 1000);
	dquot_release_reservation_space(inode, 1000);
	KT_EXPECT_EQ(usage_of(inode).dqb_rsvspace, 0);

	// A charge that may not fail passes the limit and still reports it.
	KT_EXPECT_EQ(__dquot_alloc_space(inode, 3000, DQUOT_SPACE_WARN | DQUOT_SPACE_NOFAIL), -EDQUOT);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 5000);
	dquot_free_space(inode, 5000);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 0);
	KT_EXPECT_EQ(inode_get_bytes(inode), 0);
	// Freeing more than is charged stops at 0.
	dquot_free_space(inode, 10);
	KT_EXPECT_EQ(usage_of(inode).dqb_curspace, 0);

	// Inodes: the hard limit of 2 takes two.
	KT_ASSERT_EQ(f.set_limits(4, 0, 2, 0), 0);
	KT_EXPECT_EQ(dquot_alloc_inode(inode), 0);
	KT_EXPECT_EQ(dquot_alloc_inode(inode), 0);
	KT_EXPECT_EQ(dquot_alloc_inode(inode), -EDQUOT);
	KT_EXPECT_EQ(usage_of(inode).dqb_curinodes, 2);
	dquot_free_inode(inode);
	dquot_free_inode(inode);
	dquot_free_inode(inode);
	KT_EXPECT_EQ(usage_of(inode).dqb_curinodes, 0);
	iput(inode);
}

KTEST(quota, record_allocation_that_fails_is_retried)
{
	quota_fixture f;
	KT_ASSERT_EQ(f.setup(), 0);
	refuse_allocations = 3;
	struct dquot *dquot = dqget(f.sb, make_kqid_uid(KUIDT_INIT(test_user)));
	KT_ASSERT(dquot != nullptr);
	KT_EXPECT_EQ(refused, 3);
	KT_EXPECT(qid_eq(dquot->dq_id, make_kqid_uid(KUIDT_INIT(test_user))));
	// Usage only until limits are set.
	KT_EXPECT(test_bit(DQ_FAKE_B, &dquot->dq_flags));
	dqput(dquot);
	// The released record stays cached and comes back without a new
	// allocation.
	refused = 0;
	refuse_allocations = 1000;
	dquot = dqget(f.sb, make_kqid_uid(KUIDT_INIT(test_user)));
	KT_ASSERT(dquot != nullptr);
	KT_EXPECT_EQ(refused, 0);
	dqput(dquot);
	refuse_allocations = 0;
}

KTEST(quota, set_dqblk_masks_ranges_and_grace)
{
	quota_fixture f;
	KT_ASSERT_EQ(f.setup(), 0);
	struct kqid qid = make_kqid_uid(KUIDT_INIT(test_user));
	struct fs_disk_quota d{};
	d.d_fieldmask = FS_DQ_RTBSOFT;
	KT_EXPECT_EQ(dquot_set_dqblk(f.sb, qid, &d), -EINVAL);
	d.d_fieldmask = FS_DQ_BHARD;
	d.d_blk_hardlimit = (1u << 20) + 1;
	KT_EXPECT_EQ(dquot_set_dqblk(f.sb, qid, &d), -ERANGE);
	d.d_fieldmask = FS_DQ_IHARD;
	d.d_ino_hardlimit = 1001;
	KT_EXPECT_EQ(dquot_set_dqblk(f.sb, qid, &d), -ERANGE);

	struct inode *inode = f.user_inode(11);
	KT_ASSERT(inode != nullptr);
	KT_EXPECT_EQ(dquot_alloc_space(inode, 8192), 0);
	// A soft limit below usage starts the grace period now.
	d = fs_disk_quota{};
	d.d_fieldmask = FS_DQ_BSOFT;
	d.d_blk_softlimit = 4;
	s64 before = static_cast<s64>(get_seconds());
	KT_EXPECT_EQ(dquot_set_dqblk(f.sb, qid, &d), 0);
	s64 btime = usage_of(inode).dqb_btime;
	KT_EXPECT(btime >= before + 100 && btime <= static_cast<s64>(get_seconds()) + 100);
	// ... unless a timer comes with it.
	d.d_fieldmask = FS_DQ_BSOFT | FS_DQ_BTIMER;
	d.d_btimer = 12345;
	KT_EXPECT_EQ(dquot_set_dqblk(f.sb, qid, &d), 0);
	KT_EXPECT_EQ(usage_of(inode).dqb_btime, 12345);
	KT_EXPECT(!test_bit(DQ_FAKE_B, &inode->i_dquot[USRQUOTA]->dq_flags));
	// Every limit 0: usage only.
	d = fs_disk_quota{};
	d.d_fieldmask = FS_DQ_BSOFT;
	KT_EXPECT_EQ(dquot_set_dqblk(f.sb, qid, &d), 0);
	KT_EXPECT(test_bit(DQ_FAKE_B, &inode->i_dquot[USRQUOTA]->dq_flags));
	KT_EXPECT_EQ(usage_of(inode).dqb_btime, 0);
	// Read back through the control default: bytes and KiB.
	struct fs_disk_quota out;
	KT_EXPECT_EQ(dquot_get_dqblk(f.sb, qid, &out), 0);
	KT_EXPECT_EQ(out.d_bcount, 8192u);
	KT_EXPECT_EQ(out.d_flags, FS_USER_QUOTA);
	KT_EXPECT_EQ(out.d_id, test_user);
	dquot_free_space(inode, 8192);
	iput(inode);
	// Turning user quota on twice is refused; info of an inactive type too.
	KT_EXPECT_EQ(dquot_enable(f.qfile, USRQUOTA, test_format_id, DQUOT_USAGE_ENABLED), -EBUSY);
	struct if_dqinfo ii;
	KT_EXPECT_EQ(dquot_get_dqinfo(f.sb, GRPQUOTA, &ii), -ESRCH);
	// Limits off, usage stays.
	KT_EXPECT_EQ(dquot_disable(f.sb, USRQUOTA, DQUOT_LIMITS_ENABLED), 0);
	KT_EXPECT(sb_has_quota_usage_enabled(f.sb, USRQUOTA));
	KT_EXPECT(!sb_has_quota_limits_enabled(f.sb, USRQUOTA));
	// Usage off with limits on is meaningless.
	KT_EXPECT_EQ(dquot_disable(f.sb, USRQUOTA, DQUOT_USAGE_ENABLED), -EINVAL);
}

namespace {

struct quota_off_run {
	struct super_block *sb;
	int result;
	struct completion done;
};

int quota_off_thread(void *data)
{
	auto *run = static_cast<struct quota_off_run *>(data);
	run->result = dquot_quota_off(run->sb, USRQUOTA);
	complete(&run->done);
	return 0;
}

} // namespace

KTEST(quota, quota_off_waits_for_the_last_user_of_a_record)
{
	quota_fixture f;
	KT_ASSERT_EQ(f.setup(), 0);
	struct dquot *dquot = dqget(f.sb, make_kqid_uid(KUIDT_INIT(test_user)));
	KT_ASSERT(dquot != nullptr);
	struct quota_off_run run{f.sb, -1, {}};
	init_completion(&run.done);
	struct task_struct *t = kthread_run(quota_off_thread, &run, "kt-quota-off");
	if (IS_ERR(t)) {
		dqput(dquot);
		KT_ASSERT(!IS_ERR(t));
	}
	// Quota off takes its own reference and waits for ours to go.
	while (!waitqueue_active(&dquot->dq_wait_unused))
		cond_resched();
	KT_EXPECT(!try_wait_for_completion(&run.done));
	KT_EXPECT(!sb_has_quota_active(f.sb, USRQUOTA));
	dqput(dquot);
	wait_for_completion(&run.done);
	KT_EXPECT_EQ(run.result, 0);
	KT_EXPECT(!sb_has_quota_loaded(f.sb, USRQUOTA));
	// No record of the type can be had any more.
	KT_EXPECT(dqget(f.sb, make_kqid_uid(KUIDT_INIT(test_user))) == nullptr);
}
