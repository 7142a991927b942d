// qtestfs's quota format: a header and fixed record slots in each hidden
// quota file (see qtestfs_format.h), read and written through the
// instance's quota I/O. Test-only, like qtestfs itself.
#include "qtestfs.h"

#include <varno/buffer_head.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/quota.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

namespace {

constexpr loff_t slot_offset(u32 slot)
{
	return static_cast<loff_t>(sizeof(struct qtestfs_quota_header)) +
	       static_cast<loff_t>(slot) * static_cast<loff_t>(sizeof(struct qtestfs_quota_record));
}

int read_header(struct super_block *sb, int type, struct qtestfs_quota_header *h)
{
	ssize_t n = sb->s_op->quota_read(sb, type, reinterpret_cast<char *>(h), sizeof(*h), 0);
	if (n < 0)
		return static_cast<int>(n);
	return n == sizeof(*h) ? 0 : -EIO;
}

int write_header(struct super_block *sb, int type, const struct qtestfs_quota_header *h)
{
	ssize_t n = sb->s_op->quota_write(sb, type, reinterpret_cast<const char *>(h), sizeof(*h), 0);
	if (n < 0)
		return static_cast<int>(n);
	return n == sizeof(*h) ? 0 : -EIO;
}

int read_slot(struct super_block *sb, int type, u32 slot, struct qtestfs_quota_record *r)
{
	ssize_t n = sb->s_op->quota_read(sb, type, reinterpret_cast<char *>(r), sizeof(*r), slot_offset(slot));
	if (n < 0)
		return static_cast<int>(n);
	return n == sizeof(*r) ? 0 : -EIO;
}

int write_record(struct super_block *sb, int type, loff_t off, const struct qtestfs_quota_record *r)
{
	ssize_t n = sb->s_op->quota_write(sb, type, reinterpret_cast<const char *>(r), sizeof(*r), off);
	if (n < 0)
		return static_cast<int>(n);
	return n == sizeof(*r) ? 0 : -EIO;
}

int check_quota_file(struct super_block *sb, int type)
{
	struct qtestfs_quota_header h;
	return !read_header(sb, type, &h) && h.magic == QTESTFS_QUOTA_MAGIC && h.type == static_cast<u32>(type);
}

int read_file_info(struct super_block *sb, int type)
{
	struct qtestfs_quota_header h;
	int err = read_header(sb, type, &h);
	if (err)
		return err;
	struct mem_dqinfo *info = &sb->s_dquot.info[type];
	info->dqi_bgrace = h.bgrace;
	info->dqi_igrace = h.igrace;
	info->dqi_flags = h.flags & DQF_SETINFO_MASK;
	// Limits are kept in bytes in 64 bits.
	info->dqi_maxblimit = 1ull << 42;
	info->dqi_maxilimit = 1ull << 32;
	return 0;
}

int write_file_info(struct super_block *sb, int type)
{
	struct qtestfs_quota_header h;
	int err = read_header(sb, type, &h);
	if (err)
		return err;
	struct mem_dqinfo *info = &sb->s_dquot.info[type];
	h.bgrace = info->dqi_bgrace;
	h.igrace = info->dqi_igrace;
	h.flags = static_cast<u32>(info->dqi_flags & DQF_SETINFO_MASK);
	clear_bit(DQF_INFO_DIRTY_B, &info->dqi_flags);
	return write_header(sb, type, &h);
}

int read_dqblk(struct dquot *dquot)
{
	struct super_block *sb = dquot->dq_sb;
	int type = dquot->dq_id.type;
	struct qtestfs_quota_header h;
	int err = read_header(sb, type, &h);
	if (err)
		return err;
	u32 id = from_kqid(&init_user_ns, dquot->dq_id);
	for (u32 slot = 0; slot < h.nslots; slot++) {
		struct qtestfs_quota_record r;
		err = read_slot(sb, type, slot, &r);
		if (err)
			return err;
		if (!r.used || r.id != id)
			continue;
		struct mem_dqblk *dm = &dquot->dq_dqb;
		dm->dqb_bhardlimit = static_cast<s64>(r.bhardlimit);
		dm->dqb_bsoftlimit = static_cast<s64>(r.bsoftlimit);
		dm->dqb_curspace = static_cast<s64>(r.curspace);
		dm->dqb_ihardlimit = static_cast<s64>(r.ihardlimit);
		dm->dqb_isoftlimit = static_cast<s64>(r.isoftlimit);
		dm->dqb_curinodes = static_cast<s64>(r.curinodes);
		dm->dqb_btime = r.btime;
		dm->dqb_itime = r.itime;
		dquot->dq_off = slot_offset(slot);
		if (!r.bhardlimit && !r.bsoftlimit && !r.ihardlimit && !r.isoftlimit)
			set_bit(DQ_FAKE_B, &dquot->dq_flags);
		return 0;
	}
	// Not in the file: an empty record, made by commit_dqblk.
	dquot->dq_off = 0;
	set_bit(DQ_FAKE_B, &dquot->dq_flags);
	return 0;
}

int commit_dqblk(struct dquot *dquot)
{
	struct super_block *sb = dquot->dq_sb;
	int type = dquot->dq_id.type;
	if (!dquot->dq_off) {
		struct qtestfs_quota_header h;
		int err = read_header(sb, type, &h);
		if (err)
			return err;
		u32 slot = h.nslots;
		for (u32 s = 0; s < h.nslots; s++) {
			struct qtestfs_quota_record r;
			err = read_slot(sb, type, s, &r);
			if (err)
				return err;
			if (!r.used) {
				slot = s;
				break;
			}
		}
		if (slot == h.nslots) {
			h.nslots++;
			err = write_header(sb, type, &h);
			if (err)
				return err;
		}
		dquot->dq_off = slot_offset(slot);
	}
	struct qtestfs_quota_record r{};
	r.id = from_kqid(&init_user_ns, dquot->dq_id);
	r.used = 1;
	{
		struct mem_dqblk dm;
		{
			SpinLockGuard data(dq_data_lock);
			dm = dquot->dq_dqb;
		}
		r.bhardlimit = static_cast<u64>(dm.dqb_bhardlimit);
		r.bsoftlimit = static_cast<u64>(dm.dqb_bsoftlimit);
		r.curspace = static_cast<u64>(dm.dqb_curspace);
		r.ihardlimit = static_cast<u64>(dm.dqb_ihardlimit);
		r.isoftlimit = static_cast<u64>(dm.dqb_isoftlimit);
		r.curinodes = static_cast<u64>(dm.dqb_curinodes);
		r.btime = dm.dqb_btime;
		r.itime = dm.dqb_itime;
	}
	return write_record(sb, type, dquot->dq_off, &r);
}

const struct quota_format_ops qtestfs_format_ops = {
	.check_quota_file = check_quota_file,
	.read_file_info = read_file_info,
	.write_file_info = write_file_info,
	.free_file_info = nullptr,
	.read_dqblk = read_dqblk,
	.commit_dqblk = commit_dqblk,
	.release_dqblk = nullptr,
};

struct quota_format_type qtestfs_quota_format = {
	.qf_fmt_id = QTESTFS_QUOTA_FORMAT,
	.qf_ops = &qtestfs_format_ops,
	.qf_owner = nullptr,
	.qf_next = nullptr,
};

} // namespace

namespace {

// Walks len bytes of a quota file from off, one block at a time: maps the
// block (allocating it for a write), then step(map, done, in_block, chunk)
// moves that piece. An error ends the walk; a write then reports what it
// had written before, a read the error.
template <bool Write, typename Step>
ssize_t walk_quota_blocks(struct inode *inode, size_t len, loff_t off, Step step)
{
	size_t done = 0;
	while (done < len) {
		loff_t pos = off + static_cast<loff_t>(done);
		auto block = static_cast<sector_t>(pos / QTESTFS_BLOCK_SIZE);
		size_t in_block = static_cast<size_t>(pos % QTESTFS_BLOCK_SIZE);
		size_t chunk = min(len - done, QTESTFS_BLOCK_SIZE - in_block);
		struct buffer_head map{};
		map.b_size = QTESTFS_BLOCK_SIZE;
		int err = qtestfs_get_block(inode, block, &map, Write ? 1 : 0);
		if (!err)
			err = step(&map, done, in_block, chunk);
		if (err)
			return Write && done ? static_cast<ssize_t>(done) : err;
		done += chunk;
	}
	return static_cast<ssize_t>(done);
}

} // namespace

extern "C" ssize_t qtestfs_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
	struct inode *inode = sb->s_dquot.files[type];
	loff_t size = i_size_read(inode);
	if (off >= size)
		return 0;
	if (static_cast<loff_t>(len) > size - off)
		len = static_cast<size_t>(size - off);
	return walk_quota_blocks<false>(
		inode, len, off, [&](struct buffer_head *map, size_t done, size_t in_block, size_t chunk) {
			if (!buffer_mapped(map)) {
				memset(data + done, 0, chunk);
				return 0;
			}
			struct buffer_head *bh = __bread(sb->s_bdev, map->b_blocknr, QTESTFS_BLOCK_SIZE);
			if (!bh)
				return -EIO;
			memcpy(data + done, bh->b_data + in_block, chunk);
			brelse(bh);
			return 0;
		});
}

extern "C" ssize_t qtestfs_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
	struct inode *inode = sb->s_dquot.files[type];
	ssize_t written = walk_quota_blocks<true>(
		inode, len, off, [&](struct buffer_head *map, size_t done, size_t in_block, size_t chunk) {
			struct buffer_head *bh = __bread(sb->s_bdev, map->b_blocknr, QTESTFS_BLOCK_SIZE);
			if (!bh)
				return -EIO;
			lock_buffer(bh);
			memcpy(bh->b_data + in_block, data + done, chunk);
			unlock_buffer(bh);
			mark_buffer_dirty(bh);
			brelse(bh);
			return 0;
		});
	if (written < 0)
		return written;
	if (off + written > i_size_read(inode)) {
		i_size_write(inode, off + written);
		mark_inode_dirty(inode);
	}
	return written;
}

extern "C" int qtestfs_quota_format_init(void) { return register_quota_format(&qtestfs_quota_format); }
