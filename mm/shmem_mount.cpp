// tmpfs mount options applied to a superblock: the option text parsed
// into the instance's sizes, mode, owner and memory policy at mount and
// remount, and shown again in the mount's options.
#include "shmem_internal.h"

#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/percpu_counter.h>
#include <varno/scope_exit.h>
#include <varno/seq_file.h>
#include <varno/shmem_options.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/user_namespace.h>

namespace {

bool shmem_id_maps(unsigned int id, bool group)
{
	if (group)
		return gid_valid(make_kgid(current_user_ns(), id));
	return uid_valid(make_kuid(current_user_ns(), id));
}

int shmem_parse_policy(char *text, struct mempolicy **mpol)
{
	return mpol_parse_str(text, mpol);
}

void shmem_put_policy(struct mempolicy *mpol)
{
	mpol_put(mpol);
}

constinit const struct shmem_policy_parser shmem_policy_text = {
	.parse = shmem_parse_policy,
	.put = shmem_put_policy,
};

} // namespace

int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount)
{
	struct shmem_option_values values = {
		.max_blocks = sbinfo->max_blocks,
		.max_inodes = sbinfo->max_inodes,
		.mode = static_cast<unsigned short>(sbinfo->mode),
		.uid = 0,
		.gid = 0,
		.uid_set = false,
		.gid_set = false,
		.mpol = nullptr,
	};
	if (options &&
	    shmem_parse_option_text(options, &values, totalram_pages, remount, shmem_id_maps, &shmem_policy_text))
		return 1;
	sbinfo->max_blocks = values.max_blocks;
	sbinfo->max_inodes = values.max_inodes;
	sbinfo->mode = values.mode;
	if (values.uid_set)
		sbinfo->uid = make_kuid(current_user_ns(), values.uid);
	if (values.gid_set)
		sbinfo->gid = make_kgid(current_user_ns(), values.gid);
	sbinfo->mpol = values.mpol;
	return 0;
}

int shmem_remount_fs(struct super_block *sb, int *, char *data)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	struct shmem_sb_info config = *sbinfo;
	config.mpol = nullptr;
	if (shmem_parse_options(data, &config, true))
		return -EINVAL;
	// Whichever policy is not kept: the new one of a refused remount,
	// or the old one it replaces. Dropped after the lock.
	struct mempolicy *unused = config.mpol;
	ScopeExit drop([&] { mpol_put(unused); });
	SpinLockGuard guard(sbinfo->stat_lock);
	const unsigned long inodes_in_use = sbinfo->max_inodes - sbinfo->free_inodes;
	const s64 used = percpu_counter_sum(&sbinfo->used_blocks);
	if (!shmem_remount_allowed(sbinfo->max_blocks, sbinfo->max_inodes, static_cast<unsigned long>(used),
				   inodes_in_use, config.max_blocks, config.max_inodes))
		return -EINVAL;
	sbinfo->max_blocks = config.max_blocks;
	sbinfo->max_inodes = config.max_inodes;
	sbinfo->free_inodes = config.max_inodes - inodes_in_use;
	if (config.mpol) {
		unused = sbinfo->mpol;
		sbinfo->mpol = config.mpol;
	}
	return 0;
}

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }
unsigned long shmem_default_max_inodes() { return totalram_pages / 2; }

int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", static_cast<unsigned short>(sbinfo->mode));
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	struct mempolicy *mpol = shmem_get_sbmpol(sbinfo);
	if (mpol && mpol->mode != MPOL_DEFAULT) {
		char buffer[64];
		mpol_to_str(buffer, sizeof(buffer), mpol);
		seq_printf(seq, ",mpol=%s", buffer);
	}
	mpol_put(mpol);
	return 0;
}
