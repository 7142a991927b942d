// qtestfs: a tiny block file system for testing disk quota. It is no
// feature of this system: it exists so that the quota core has a disk
// file system to charge (see qtestfs_format.h for the layout). Every block
// and inode it allocates or frees goes through the quota charging calls;
// its quota files are hidden system inodes, turned on through quotactl's
// QCMD_QUOTAON with the format QTESTFS_QUOTA_FORMAT.
//
// One mutex per instance (qtestfs_sb_info::lock) guards the bitmap, the
// inode table and the block maps. Nothing takes or drops a quota record
// (dqget, dqput, dquot_initialize) under it: those may do quota-file I/O,
// which maps the quota file's blocks under the same mutex.
#include "qtestfs.h"

#include <varno/bitops.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/quota.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/writeback.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/stat.h>

namespace {

constexpr u32 dirents_per_block = QTESTFS_BLOCK_SIZE / sizeof(struct qtestfs_dirent);
constexpr u32 inodes_per_block = QTESTFS_BLOCK_SIZE / QTESTFS_INODE_SIZE;
constexpr u32 max_file_blocks = QTESTFS_DIRECT + QTESTFS_PER_INDIRECT;

struct buffer_head *qtestfs_bread(struct super_block *sb, u32 block)
{
	return __bread(sb->s_bdev, block, QTESTFS_BLOCK_SIZE);
}

// The on-disk record of an inode, in its held table buffer.
struct qtestfs_inode *inode_record(struct super_block *sb, unsigned long ino, struct buffer_head **bhp)
{
	if (ino == 0 || ino >= QTESTFS_INODES)
		return nullptr;
	struct buffer_head *bh = qtestfs_bread(sb, QTESTFS_ITABLE_BLOCK + static_cast<u32>(ino / inodes_per_block));
	if (!bh)
		return nullptr;
	*bhp = bh;
	return reinterpret_cast<struct qtestfs_inode *>(bh->b_data) + ino % inodes_per_block;
}

// A free block, marked used and zeroed; 0 when the disk is full.
u32 alloc_block_locked(struct super_block *sb)
{
	struct qtestfs_sb_info *sbi = QTESTFS_SB(sb);
	lockdep_assert_held(&sbi->lock);
	struct buffer_head *bitmap = qtestfs_bread(sb, QTESTFS_BITMAP_BLOCK);
	if (!bitmap)
		return 0;
	auto *bits = reinterpret_cast<unsigned long *>(bitmap->b_data);
	u32 block = 0;
	for (u32 b = QTESTFS_DATA_START; b < sbi->nblocks; b++) {
		if (!test_bit(b, bits)) {
			__set_bit(b, bits);
			block = b;
			break;
		}
	}
	if (block) {
		mark_buffer_dirty(bitmap);
		struct buffer_head *bh = __getblk(sb->s_bdev, block, QTESTFS_BLOCK_SIZE);
		lock_buffer(bh);
		memset(bh->b_data, 0, QTESTFS_BLOCK_SIZE);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	brelse(bitmap);
	return block;
}

void free_block_locked(struct super_block *sb, u32 block)
{
	lockdep_assert_held(&QTESTFS_SB(sb)->lock);
	struct buffer_head *bitmap = qtestfs_bread(sb, QTESTFS_BITMAP_BLOCK);
	if (!bitmap)
		return;
	__clear_bit(block, reinterpret_cast<unsigned long *>(bitmap->b_data));
	mark_buffer_dirty(bitmap);
	brelse(bitmap);
}

// Takes one block for an inode, charged to its quota: the block, or an
// error (-EDQUOT, -ENOSPC).
long take_block_locked(struct inode *inode, struct qtestfs_inode *rec)
{
	int err = dquot_alloc_space_nodirty(inode, QTESTFS_BLOCK_SIZE);
	if (err)
		return err;
	u32 block = alloc_block_locked(inode->i_sb);
	if (!block) {
		dquot_free_space_nodirty(inode, QTESTFS_BLOCK_SIZE);
		return -ENOSPC;
	}
	rec->blocks++;
	return block;
}

void give_block_locked(struct inode *inode, struct qtestfs_inode *rec, u32 block)
{
	free_block_locked(inode->i_sb, block);
	dquot_free_space_nodirty(inode, QTESTFS_BLOCK_SIZE);
	rec->blocks--;
}

// The disk block of a file block: 0 when there is none and create is
// not set, or an error.
long map_block(struct inode *inode, sector_t iblock, bool create, bool *fresh)
{
	struct super_block *sb = inode->i_sb;
	if (iblock >= max_file_blocks)
		return create ? -EFBIG : 0;
	MutexGuard guard(QTESTFS_SB(sb)->lock);
	struct buffer_head *ibh;
	struct qtestfs_inode *rec = inode_record(sb, inode->i_ino, &ibh);
	if (!rec)
		return -EIO;
	long result = 0;
	struct buffer_head *indirect = nullptr;
	u32 *slot;
	if (iblock < QTESTFS_DIRECT) {
		slot = &rec->direct[iblock];
	} else {
		if (!rec->indirect) {
			if (!create) {
				brelse(ibh);
				return 0;
			}
			long b = take_block_locked(inode, rec);
			if (b < 0) {
				brelse(ibh);
				return b;
			}
			rec->indirect = static_cast<u32>(b);
			mark_buffer_dirty(ibh);
		}
		indirect = qtestfs_bread(sb, rec->indirect);
		if (!indirect) {
			brelse(ibh);
			return -EIO;
		}
		slot = reinterpret_cast<u32 *>(indirect->b_data) + (iblock - QTESTFS_DIRECT);
	}
	if (*slot) {
		result = *slot;
	} else if (create) {
		result = take_block_locked(inode, rec);
		if (result > 0) {
			*slot = static_cast<u32>(result);
			*fresh = true;
			mark_buffer_dirty(indirect ? indirect : ibh);
			mark_buffer_dirty(ibh);
		}
	}
	if (indirect)
		brelse(indirect);
	brelse(ibh);
	return result;
}

} // namespace

extern "C" int qtestfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	bool fresh = false;
	long block = map_block(inode, iblock, create, &fresh);
	if (block < 0)
		return static_cast<int>(block);
	if (block) {
		map_bh(bh, inode->i_sb, static_cast<sector_t>(block));
		// map_bh names only the block.
		bh->b_bdev = inode->i_sb->s_bdev;
		if (fresh)
			set_buffer_new(bh);
	}
	return 0;
}

namespace {

// Frees the blocks of a file from file block `from` on.
void free_blocks_from(struct inode *inode, u32 from)
{
	struct super_block *sb = inode->i_sb;
	MutexGuard guard(QTESTFS_SB(sb)->lock);
	struct buffer_head *ibh;
	struct qtestfs_inode *rec = inode_record(sb, inode->i_ino, &ibh);
	if (!rec)
		return;
	for (u32 i = from; i < QTESTFS_DIRECT; i++) {
		if (rec->direct[i]) {
			give_block_locked(inode, rec, rec->direct[i]);
			rec->direct[i] = 0;
		}
	}
	if (rec->indirect) {
		if (struct buffer_head *ind = qtestfs_bread(sb, rec->indirect)) {
			auto *slots = reinterpret_cast<u32 *>(ind->b_data);
			u32 first = from > QTESTFS_DIRECT ? from - QTESTFS_DIRECT : 0;
			for (u32 i = first; i < QTESTFS_PER_INDIRECT; i++) {
				if (slots[i]) {
					give_block_locked(inode, rec, slots[i]);
					slots[i] = 0;
				}
			}
			mark_buffer_dirty(ind);
			brelse(ind);
		}
		if (from <= QTESTFS_DIRECT) {
			give_block_locked(inode, rec, rec->indirect);
			rec->indirect = 0;
		}
	}
	mark_buffer_dirty(ibh);
	brelse(ibh);
}

extern const struct inode_operations qtestfs_dir_inode_operations;
extern const struct file_operations qtestfs_dir_operations;
extern const struct inode_operations qtestfs_file_inode_operations;
extern const struct file_operations qtestfs_file_operations;
extern const struct address_space_operations qtestfs_aops;

void set_operations(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &qtestfs_dir_inode_operations;
		inode->i_fop = &qtestfs_dir_operations;
	} else {
		inode->i_op = &qtestfs_file_inode_operations;
		inode->i_fop = &qtestfs_file_operations;
	}
	inode->i_mapping->a_ops = &qtestfs_aops;
}

} // namespace

extern "C" struct inode *qtestfs_iget(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	if (!(inode->i_state & I_NEW))
		return inode;
	struct buffer_head *bh;
	struct qtestfs_inode *rec = inode_record(sb, ino, &bh);
	if (!rec || !rec->mode) {
		if (rec)
			brelse(bh);
		iget_failed(inode);
		return static_cast<struct inode *>(ERR_PTR(-EIO));
	}
	inode->i_mode = rec->mode;
	set_nlink(inode, rec->nlink);
	inode->i_uid = KUIDT_INIT(rec->uid);
	inode->i_gid = KGIDT_INIT(rec->gid);
	inode->i_size = static_cast<loff_t>(rec->size);
	inode->i_mtime.tv_sec = rec->mtime;
	inode->i_ctime.tv_sec = rec->ctime;
	inode->i_atime.tv_sec = rec->atime;
	inode_set_bytes(inode, static_cast<loff_t>(rec->blocks) * QTESTFS_BLOCK_SIZE);
	brelse(bh);
	set_operations(inode);
	if (ino == QTESTFS_USR_QUOTA_INO || ino == QTESTFS_GRP_QUOTA_INO)
		inode->i_flags |= S_NOQUOTA;
	unlock_new_inode(inode);
	return inode;
}

namespace {

int qtestfs_write_inode(struct inode *inode, struct writeback_control *)
{
	struct super_block *sb = inode->i_sb;
	MutexGuard guard(QTESTFS_SB(sb)->lock);
	struct buffer_head *bh;
	struct qtestfs_inode *rec = inode_record(sb, inode->i_ino, &bh);
	if (!rec)
		return -EIO;
	rec->mode = static_cast<u16>(inode->i_mode);
	rec->nlink = static_cast<u16>(inode->i_nlink);
	rec->uid = __kuid_val(inode->i_uid);
	rec->gid = __kgid_val(inode->i_gid);
	rec->size = static_cast<u64>(inode->i_size);
	rec->mtime = static_cast<u32>(inode->i_mtime.tv_sec);
	rec->ctime = static_cast<u32>(inode->i_ctime.tv_sec);
	rec->atime = static_cast<u32>(inode->i_atime.tv_sec);
	mark_buffer_dirty(bh);
	brelse(bh);
	return 0;
}

void qtestfs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	if (!inode->i_nlink && !is_bad_inode(inode)) {
		dquot_initialize(inode);
		free_blocks_from(inode, 0);
		dquot_free_inode(inode);
		struct super_block *sb = inode->i_sb;
		MutexGuard guard(QTESTFS_SB(sb)->lock);
		struct buffer_head *bh;
		if (struct qtestfs_inode *rec = inode_record(sb, inode->i_ino, &bh)) {
			memset(rec, 0, sizeof(*rec));
			mark_buffer_dirty(bh);
			brelse(bh);
		}
	}
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	dquot_drop(inode);
}

// A new inode in a free table slot, charged to its owner's inode quota.
struct inode *qtestfs_new_inode(struct inode *dir, umode_t mode)
{
	struct super_block *sb = dir->i_sb;
	dquot_initialize(dir);
	struct inode *inode = new_inode(sb);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	inode_init_owner(inode, dir, mode);
	unsigned long ino = 0;
	{
		MutexGuard guard(QTESTFS_SB(sb)->lock);
		for (unsigned long i = QTESTFS_FIRST_FREE_INO; i < QTESTFS_INODES && !ino; i++) {
			struct buffer_head *bh;
			struct qtestfs_inode *rec = inode_record(sb, i, &bh);
			if (!rec)
				break;
			if (!rec->mode) {
				memset(rec, 0, sizeof(*rec));
				rec->mode = static_cast<u16>(mode);
				rec->nlink = 1;
				mark_buffer_dirty(bh);
				ino = i;
			}
			brelse(bh);
		}
	}
	if (!ino) {
		make_bad_inode(inode);
		iput(inode);
		return static_cast<struct inode *>(ERR_PTR(-ENOSPC));
	}
	inode->i_ino = ino;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	set_operations(inode);
	insert_inode_hash(inode);
	dquot_initialize(inode);
	int err = dquot_alloc_inode(inode);
	if (err) {
		// Never charged: the slot is freed without uncharging.
		dquot_drop(inode);
		inode->i_flags |= S_NOQUOTA;
		clear_nlink(inode);
		iput(inode);
		return static_cast<struct inode *>(ERR_PTR(err));
	}
	mark_inode_dirty(inode);
	return inode;
}

// Entry `index` of a directory, in its held block buffer; null past the
// directory's blocks (or an error in *err).
struct qtestfs_dirent *dir_entry(struct inode *dir, u32 index, bool create, struct buffer_head **bhp, int *err)
{
	struct buffer_head map{};
	map.b_size = QTESTFS_BLOCK_SIZE;
	*err = qtestfs_get_block(dir, index / dirents_per_block, &map, create);
	if (*err || !buffer_mapped(&map))
		return nullptr;
	struct buffer_head *bh = qtestfs_bread(dir->i_sb, static_cast<u32>(map.b_blocknr));
	if (!bh) {
		*err = -EIO;
		return nullptr;
	}
	*bhp = bh;
	return reinterpret_cast<struct qtestfs_dirent *>(bh->b_data) + index % dirents_per_block;
}

u32 dir_entries(struct inode *dir) { return static_cast<u32>(dir->i_size / sizeof(struct qtestfs_dirent)); }

// Walks a directory's entries in order: found(entry) looks at each one
// that can be read (with its block held; unreadable ones are passed over)
// and ends the walk by answering true. Returns the index it ended at, or
// the entry count when nothing was found.
template <typename Found>
u32 scan_entries(struct inode *dir, Found found)
{
	for (u32 i = 0; i < dir_entries(dir); i++) {
		struct buffer_head *bh;
		int err;
		struct qtestfs_dirent *de = dir_entry(dir, i, false, &bh, &err);
		if (!de)
			continue;
		bool stop = found(de);
		brelse(bh);
		if (stop)
			return i;
	}
	return dir_entries(dir);
}

// The inode number a name has in a directory (0: none); the entry's index
// in *where.
u32 find_entry(struct inode *dir, const struct qstr *name, u32 *where)
{
	u32 ino = 0;
	u32 index = scan_entries(dir, [&](const struct qtestfs_dirent *de) {
		ino = de->ino;
		return ino && strlen(de->name) == name->len && !memcmp(de->name, name->name, name->len);
	});
	if (index == dir_entries(dir))
		return 0;
	*where = index;
	return ino;
}

int add_entry(struct inode *dir, const struct qstr *name, u32 ino)
{
	if (name->len > QTESTFS_NAME_LEN)
		return -ENAMETOOLONG;
	u32 n = dir_entries(dir);
	u32 slot = scan_entries(dir, [](const struct qtestfs_dirent *de) { return !de->ino; });
	struct buffer_head *bh;
	int err;
	struct qtestfs_dirent *de = dir_entry(dir, slot, true, &bh, &err);
	if (!de)
		return err ? err : -EIO;
	memset(de, 0, sizeof(*de));
	de->ino = ino;
	memcpy(de->name, name->name, name->len);
	mark_buffer_dirty(bh);
	brelse(bh);
	if (slot == n)
		i_size_write(dir, static_cast<loff_t>(n + 1) * sizeof(struct qtestfs_dirent));
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	mark_inode_dirty(dir);
	return 0;
}

void remove_entry(struct inode *dir, u32 index)
{
	struct buffer_head *bh;
	int err;
	if (struct qtestfs_dirent *de = dir_entry(dir, index, false, &bh, &err)) {
		de->ino = 0;
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	mark_inode_dirty(dir);
}

struct dentry *qtestfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > QTESTFS_NAME_LEN)
		return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
	u32 where;
	u32 ino = find_entry(dir, &dentry->d_name, &where);
	struct inode *inode = nullptr;
	if (ino) {
		inode = qtestfs_iget(dir->i_sb, ino);
		if (IS_ERR(inode))
			return static_cast<struct dentry *>(static_cast<void *>(inode));
	}
	return d_splice_alias(inode, dentry);
}

int make_node(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = qtestfs_new_inode(dir, mode);
	if (IS_ERR(inode))
		return static_cast<int>(PTR_ERR(inode));
	if (S_ISDIR(mode))
		inc_nlink(inode);
	int err = add_entry(dir, &dentry->d_name, static_cast<u32>(inode->i_ino));
	if (err) {
		clear_nlink(inode);
		mark_inode_dirty(inode);
		iput(inode);
		return err;
	}
	if (S_ISDIR(mode))
		inc_nlink(dir);
	d_instantiate(dentry, inode);
	return 0;
}

int qtestfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return make_node(dir, dentry, static_cast<umode_t>((mode & ~S_IFMT) | S_IFREG));
}

int qtestfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return make_node(dir, dentry, static_cast<umode_t>((mode & ~S_IFMT) | S_IFDIR));
}

int qtestfs_unlink(struct inode *dir, struct dentry *dentry)
{
	u32 where;
	if (!find_entry(dir, &dentry->d_name, &where))
		return -ENOENT;
	remove_entry(dir, where);
	struct inode *inode = dentry->d_inode;
	inode->i_ctime = dir->i_ctime;
	drop_nlink(inode);
	mark_inode_dirty(inode);
	return 0;
}

bool dir_is_empty(struct inode *dir)
{
	return scan_entries(dir, [](const struct qtestfs_dirent *de) { return de->ino != 0; }) == dir_entries(dir);
}

int qtestfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!dir_is_empty(inode))
		return -ENOTEMPTY;
	int err = qtestfs_unlink(dir, dentry);
	if (err)
		return err;
	clear_nlink(inode);
	drop_nlink(dir);
	return 0;
}

int qtestfs_iterate(struct file *file, struct dir_context *ctx)
{
	struct inode *dir = file_inode(file);
	if (ctx->pos == 0) {
		if (ctx->actor(ctx, ".", 1, ctx->pos, dir->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (ctx->actor(ctx, "..", 2, ctx->pos, file->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	for (u32 i = static_cast<u32>(ctx->pos - 2); i < dir_entries(dir); i++, ctx->pos++) {
		struct buffer_head *bh;
		int err;
		struct qtestfs_dirent *de = dir_entry(dir, i, false, &bh, &err);
		if (!de)
			continue;
		char name[QTESTFS_NAME_LEN + 1];
		u32 ino = de->ino;
		memcpy(name, de->name, sizeof(name));
		brelse(bh);
		name[QTESTFS_NAME_LEN] = 0;
		if (ino && ctx->actor(ctx, name, static_cast<int>(strlen(name)), ctx->pos, ino, DT_UNKNOWN))
			return 0;
	}
	return 0;
}

int qtestfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	int err = inode_change_ok(inode, attr);
	if (err)
		return err;
	if (((attr->ia_valid & ATTR_UID) && !uid_eq(attr->ia_uid, inode->i_uid)) ||
	    ((attr->ia_valid & ATTR_GID) && !gid_eq(attr->ia_gid, inode->i_gid))) {
		dquot_initialize(inode);
		err = dquot_transfer(inode, attr);
		if (err)
			return err;
	}
	if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != inode->i_size) {
		if (attr->ia_size > static_cast<loff_t>(max_file_blocks) * QTESTFS_BLOCK_SIZE)
			return -EFBIG;
		if (attr->ia_size < inode->i_size) {
			err = block_truncate_page(inode->i_mapping, attr->ia_size, qtestfs_get_block);
			if (err)
				return err;
		}
		truncate_setsize(inode, attr->ia_size);
		free_blocks_from(inode, static_cast<u32>((attr->ia_size + QTESTFS_BLOCK_SIZE - 1) / QTESTFS_BLOCK_SIZE));
	}
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

int qtestfs_readpage(struct file *, struct page *page) { return block_read_full_page(page, qtestfs_get_block); }

int qtestfs_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, qtestfs_get_block, wbc);
}

int qtestfs_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			unsigned int flags, struct page **pagep, void **)
{
	return block_write_begin(mapping, pos, len, flags, pagep, qtestfs_get_block);
}

int qtestfs_sync_fs(struct super_block *sb, int wait)
{
	dquot_writeback_dquots(sb, -1);
	return wait ? sync_blockdev(sb->s_bdev) : 0;
}

// The freeze has synced the instance already and nothing runs in the
// background to be stopped: frozen, it only waits for the thaw.
int qtestfs_freeze_fs(struct super_block *) { return 0; }

void qtestfs_put_super(struct super_block *sb)
{
	dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	struct qtestfs_sb_info *sbi = QTESTFS_SB(sb);
	sync_blockdev(sb->s_bdev);
	sb->s_fs_info = nullptr;
	kfree(sbi);
}

int qtestfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = QTESTFS_MAGIC;
	buf->f_bsize = QTESTFS_BLOCK_SIZE;
	buf->f_blocks = QTESTFS_SB(dentry->d_sb)->nblocks;
	buf->f_namelen = QTESTFS_NAME_LEN;
	return 0;
}

// Quota on for the hidden files: quotactl's QCMD_QUOTAON without a path.
int qtestfs_quota_on(struct super_block *sb, int type, int format_id)
{
	if (type < 0 || type >= MAXQUOTAS)
		return -EINVAL;
	struct inode *qf = qtestfs_iget(sb, type == USRQUOTA ? QTESTFS_USR_QUOTA_INO : QTESTFS_GRP_QUOTA_INO);
	if (IS_ERR(qf))
		return static_cast<int>(PTR_ERR(qf));
	int err = dquot_enable(qf, type, format_id, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	iput(qf);
	return err;
}

const struct quotactl_ops qtestfs_quotactl_ops = {
	.quota_on = nullptr,
	.quota_on_meta = qtestfs_quota_on,
	.quota_off = dquot_quota_off,
	.quota_sync = dquot_quota_sync,
	.get_info = dquot_get_dqinfo,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.set_dqblk = dquot_set_dqblk,
};

const struct super_operations qtestfs_super_ops = {
	.write_inode = qtestfs_write_inode,
	.evict_inode = qtestfs_evict_inode,
	.put_super = qtestfs_put_super,
	.sync_fs = qtestfs_sync_fs,
	.freeze_fs = qtestfs_freeze_fs,
	.statfs = qtestfs_statfs,
	.quota_read = qtestfs_quota_read,
	.quota_write = qtestfs_quota_write,
};

int qtestfs_fill_super(struct super_block *sb, void *, int silent)
{
	if (!sb_set_blocksize(sb, QTESTFS_BLOCK_SIZE))
		return -EINVAL;
	struct buffer_head *bh = qtestfs_bread(sb, 0);
	if (!bh)
		return -EIO;
	struct qtestfs_super super;
	memcpy(&super, bh->b_data, sizeof(super));
	brelse(bh);
	if (super.magic != QTESTFS_MAGIC || super.block_size != QTESTFS_BLOCK_SIZE || super.nblocks > QTESTFS_MAX_BLOCKS ||
	    super.nblocks <= QTESTFS_DATA_START || super.ninodes != QTESTFS_INODES) {
		if (!silent)
			printk(KERN_ERR "qtestfs: no qtestfs on %s\n", sb->s_id);
		return -EINVAL;
	}
	auto *sbi = static_cast<struct qtestfs_sb_info *>(kzalloc(sizeof(struct qtestfs_sb_info), GFP_KERNEL));
	if (!sbi)
		return -ENOMEM;
	mutex_init(&sbi->lock);
	sbi->nblocks = super.nblocks;
	sb->s_fs_info = sbi;
	sb->s_magic = QTESTFS_MAGIC;
	sb->s_op = &qtestfs_super_ops;
	sb->s_maxbytes = static_cast<loff_t>(max_file_blocks) * QTESTFS_BLOCK_SIZE;
	sb->s_time_gran = 1000000000;
	sb->dq_op = &dquot_operations;
	sb->s_qcop = &qtestfs_quotactl_ops;
	sb->s_dquot.flags |= DQUOT_QUOTA_SYS_FILE;
	struct inode *root = qtestfs_iget(sb, QTESTFS_ROOT_INO);
	if (IS_ERR(root)) {
		sb->s_fs_info = nullptr;
		kfree(sbi);
		return static_cast<int>(PTR_ERR(root));
	}
	sb->s_root = d_make_root(root);
	if (!sb->s_root) {
		sb->s_fs_info = nullptr;
		kfree(sbi);
		return -ENOMEM;
	}
	return 0;
}

struct dentry *qtestfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_bdev(fs_type, flags, dev_name, data, qtestfs_fill_super);
}

struct file_system_type qtestfs_fs_type = {
	.name = "qtestfs",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = qtestfs_mount,
	.kill_sb = kill_block_super,
};

const struct inode_operations qtestfs_dir_inode_operations = {
	.lookup = qtestfs_lookup,
	.create = qtestfs_create,
	.unlink = qtestfs_unlink,
	.mkdir = qtestfs_mkdir,
	.rmdir = qtestfs_rmdir,
	.setattr = qtestfs_setattr,
};

const struct file_operations qtestfs_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = qtestfs_iterate,
	.fsync = noop_fsync,
};

const struct inode_operations qtestfs_file_inode_operations = {
	.setattr = qtestfs_setattr,
};

const struct file_operations qtestfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = new_sync_read,
	.write = new_sync_write,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.open = dquot_file_open,
	.fsync = noop_fsync,
};

const struct address_space_operations qtestfs_aops = {
	.writepage = qtestfs_writepage,
	.readpage = qtestfs_readpage,
	.write_begin = qtestfs_write_begin,
	.write_end = generic_write_end,
};

int __init init_qtestfs()
{
	int err = qtestfs_quota_format_init();
	if (err)
		return err;
	return register_filesystem(&qtestfs_fs_type);
}

} // namespace

module_init(init_qtestfs);
