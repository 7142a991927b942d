// hugetlbfs: files backed only by huge pages of a pool. They can be
// mapped and read but not written with write(2); a mount may limit the
// huge pages (its subpool) and inodes its files use. One internal mount
// per huge-page size holds the unnamed files of huge-page shared memory
// segments and anonymous huge-page mappings.
#include <varno/hugetlb.h>

#include <asm/hugetlb.h>
#include <varno/backing-dev.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ctype.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/libfs.h>
#include <varno/memory.h>
#include <varno/shared_policy.h>
#include <varno/migrate.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/parser.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "../pinned_names.h"

namespace {

struct hugetlbfs_config {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	long nr_blocks; // -1 for no limit
	long nr_inodes; // -1 for no limit
	struct hstate *hstate;
};

struct hugetlbfs_inode_info {
	struct shared_policy policy; // the file's NUMA policies by page range
	struct inode vfs_inode;
};

struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
	return static_cast<struct hugetlbfs_sb_info *>(sb->s_fs_info);
}

constinit struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];
struct kmem_cache *hugetlbfs_inode_cachep;

constinit struct backing_dev_info hugetlbfs_backing_dev_info = {
	.ra_pages = 0, // no readahead
	// No dirty accounting and no writeback.
	.capabilities = 0x83,
	.name = "hugetlbfs",
};

extern const struct file_operations hugetlbfs_file_operations_table;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
extern const struct super_operations hugetlbfs_ops;
extern const struct address_space_operations hugetlbfs_aops;

// ---- Truncation -------------------------------------------------------------

// Unmaps every mapping's part at and beyond pgoff. i_mmap_mutex held.
void hugetlb_vmtruncate_list(struct rb_root *root, pgoff_t pgoff)
{
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, root, pgoff, ULONG_MAX) {
		unsigned long v_offset = 0;
		if (vma->vm_pgoff < pgoff)
			v_offset = (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
		if (v_offset > vma->vm_end - vma->vm_start)
			continue;
		unmap_hugepage_range(vma, vma->vm_start + v_offset, vma->vm_end, nullptr);
	}
}

// Removes the pages at and beyond lstart from the page cache and gives
// back the reservations of the indexes never instantiated.
void truncate_hugepages(struct inode *inode, loff_t lstart)
{
	struct hstate *h = hstate_inode(inode);
	struct address_space *mapping = &inode->i_data;
	const pgoff_t start = static_cast<pgoff_t>(lstart >> huge_page_shift(h));
	pgoff_t next = start;
	long freed = 0;
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	for (;;) {
		if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
			if (next == start)
				break;
			next = start;
			continue;
		}
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			if (page->index > next)
				next = page->index;
			++next;
			cancel_dirty_page(page, /* No IO accounting for huge pages */ 0);
			ClearPageUptodate(page);
			delete_from_page_cache(page);
			unlock_page(page);
			freed++;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	BUG_ON(!lstart && mapping->nrpages);
	hugetlb_unreserve_pages(inode, static_cast<long>(start), freed);
}

int hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
	struct hstate *h = hstate_inode(inode);
	BUG_ON(offset & ~static_cast<loff_t>(huge_page_mask(h)));
	const pgoff_t pgoff = static_cast<pgoff_t>(offset) >> PAGE_SHIFT;
	i_size_write(inode, offset);
	{
		MutexGuard guard(inode->i_mapping->i_mmap_mutex);
		if (!RB_EMPTY_ROOT(&inode->i_mapping->i_mmap))
			hugetlb_vmtruncate_list(&inode->i_mapping->i_mmap, pgoff);
	}
	truncate_hugepages(inode, offset);
	return 0;
}

int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct hstate *h = hstate_inode(inode);
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(inode)) {
		if (attr->ia_size & ~static_cast<loff_t>(huge_page_mask(h)))
			return -EINVAL;
		error = hugetlb_vmtruncate(inode, attr->ia_size);
		if (error)
			return error;
	}
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

// ---- Inodes -------------------------------------------------------------------

struct inode *hugetlbfs_get_root(struct super_block *sb, const struct hugetlbfs_config *config)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode->i_mode = static_cast<umode_t>(S_IFDIR | config->mode);
	inode->i_uid = config->uid;
	inode->i_gid = config->gid;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	inode->i_op = &hugetlbfs_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inc_nlink(inode);
	return inode;
}

struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev)
{
	struct resv_map *resv_map = resv_map_alloc();
	if (!resv_map)
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		kref_put(&resv_map->refs, resv_map_release);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_mapping->backing_dev_info = &hugetlbfs_backing_dev_info;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_mapping->private_data = resv_map;
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations_table;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	return pinned_names::mknod<hugetlbfs_get_inode>(dir, dentry, mode, dev);
}

int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return pinned_names::mkdir<hugetlbfs_get_inode>(dir, dentry, mode);
}

int hugetlbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return pinned_names::create<hugetlbfs_get_inode>(dir, dentry, mode);
}

// The directory's times are stamped whether or not the link was made.
int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	constexpr auto times = pinned_names::FailedLinkTimes::updated;
	return pinned_names::symlink<hugetlbfs_get_inode, times>(dir, dentry, symname);
}

struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	if (sbinfo->free_inodes >= 0) {
		SpinLockGuard guard(sbinfo->stat_lock);
		if (!sbinfo->free_inodes)
			return nullptr;
		sbinfo->free_inodes--;
	}
	auto *p = static_cast<struct hugetlbfs_inode_info *>(kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL));
	if (unlikely(!p)) {
		if (sbinfo->free_inodes >= 0) {
			SpinLockGuard guard(sbinfo->stat_lock);
			sbinfo->free_inodes++;
		}
		return nullptr;
	}
	// Every inode starts with an empty policy tree.
	mpol_shared_policy_init(&p->policy, nullptr);
	return &p->vfs_inode;
}

void hugetlbfs_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(hugetlbfs_inode_cachep, container_of(inode, struct hugetlbfs_inode_info, vfs_inode));
}

void hugetlbfs_destroy_inode(struct inode *inode)
{
	mpol_free_shared_policy(&container_of(inode, struct hugetlbfs_inode_info, vfs_inode)->policy);
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);
	if (sbinfo->free_inodes >= 0) {
		SpinLockGuard guard(sbinfo->stat_lock);
		sbinfo->free_inodes++;
	}
	call_rcu(&inode->i_rcu, hugetlbfs_i_callback);
}

void hugetlbfs_evict_inode(struct inode *inode)
{
	truncate_hugepages(inode, 0);
	auto *resv_map = static_cast<struct resv_map *>(inode->i_mapping->private_data);
	// The root inode has none.
	if (resv_map)
		kref_put(&resv_map->refs, resv_map_release);
	inode->i_mapping->private_data = nullptr;
	clear_inode(inode);
}

void init_once(void *foo)
{
	auto *ei = static_cast<struct hugetlbfs_inode_info *>(foo);
	inode_init_once(&ei->vfs_inode);
}

int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	struct hstate *h = hstate_inode(dentry->d_inode);
	buf->f_type = static_cast<long>(HUGETLBFS_MAGIC);
	buf->f_bsize = static_cast<long>(huge_page_size(h));
	if (sbinfo) {
		SpinLockGuard guard(sbinfo->stat_lock);
		// Only a mount with a size limit reports blocks and files.
		if (sbinfo->spool) {
			long free_pages;
			{
				SpinLockGuard spool_guard(sbinfo->spool->lock);
				buf->f_blocks = static_cast<u64>(sbinfo->spool->max_hpages);
				free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
			}
			buf->f_bavail = buf->f_bfree = static_cast<u64>(free_pages);
			buf->f_files = static_cast<u64>(sbinfo->max_inodes);
			buf->f_ffree = static_cast<u64>(sbinfo->free_inodes);
		}
	}
	buf->f_namelen = 255;
	return 0;
}

void hugetlbfs_put_super(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);
	if (sbi) {
		sb->s_fs_info = nullptr;
		if (sbi->spool)
			hugepage_put_subpool(sbi->spool);
		kfree(sbi);
	}
}

// ---- Files --------------------------------------------------------------------

ssize_t hugetlbfs_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	struct hstate *h = hstate_file(filp);
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	const unsigned long huge_size = huge_page_size(h);
	unsigned long index = static_cast<unsigned long>(*ppos) >> huge_page_shift(h);
	unsigned long offset = static_cast<unsigned long>(*ppos) & ~huge_page_mask(h);
	ssize_t retval = 0;

	// Validated up front: nothing is read for a bad buffer.
	if (!access_ok(buf, len))
		return -EFAULT;

	const loff_t isize = i_size_read(inode);
	if (!isize || *ppos >= isize)
		return 0;
	const unsigned long end_index = static_cast<unsigned long>(isize - 1) >> huge_page_shift(h);
	for (;;) {
		unsigned long nr = huge_size;
		if (index >= end_index) {
			if (index > end_index)
				break;
			nr = ((static_cast<unsigned long>(isize - 1)) & ~huge_page_mask(h)) + 1;
			if (nr <= offset)
				break;
		}
		nr -= offset;
		if (nr > len - static_cast<size_t>(retval))
			nr = len - static_cast<size_t>(retval);
		if (!nr)
			break;

		struct page *page = find_lock_page(mapping, index);
		unsigned long copied = 0;
		if (unlikely(!page)) {
			// A hole reads as zeros.
			copied = nr - clear_user(buf + retval, nr);
		} else {
			unlock_page(page);
			// Copied out in base pages.
			while (copied < nr) {
				const unsigned long in_page = (offset + copied) & (PAGE_SIZE - 1);
				unsigned long chunk = min(PAGE_SIZE - in_page, nr - copied);
				struct page *sub = nth_page(page, (offset + copied) >> PAGE_SHIFT);
				const char *src = static_cast<const char *>(page_address(sub)) + in_page;
				const unsigned long left = copy_to_user(buf + retval + copied, src, chunk);
				copied += chunk - left;
				if (left)
					break;
			}
			put_page(page);
		}
		offset += copied;
		retval += static_cast<ssize_t>(copied);
		if (copied != nr) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
		index += offset >> huge_page_shift(h);
		offset &= ~huge_page_mask(h);
		if (static_cast<size_t>(retval) >= len)
			break;
	}
	if (retval > 0)
		*ppos += retval;
	return retval;
}

int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	struct hstate *h = hstate_file(file);

	vma->vm_flags |= VMA_HUGETLB | VMA_DONT_EXPAND;
	static_assert((VMA_HUGETLB | VMA_DONT_EXPAND) == 0x00440000);
	vma->vm_ops = &hugetlb_vm_ops;

	if (vma->vm_pgoff & (~huge_page_mask(h) >> PAGE_SHIFT))
		return -EINVAL;

	const loff_t vma_len = static_cast<loff_t>(vma->vm_end - vma->vm_start);
	const loff_t len = vma_len + (static_cast<loff_t>(vma->vm_pgoff) << PAGE_SHIFT);

	MutexGuard guard(inode->i_mutex);
	// The access time, unless the file was opened without its updates.
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	if (hugetlb_reserve_pages(inode, static_cast<long>(vma->vm_pgoff >> huge_page_order(h)),
				  static_cast<long>(len >> huge_page_shift(h)), vma, vma->vm_flags))
		return -ENOMEM;
	if ((vma->vm_flags & VMA_WRITE) && inode->i_size < len)
		inode->i_size = len;
	return 0;
}

// Huge-page files cannot be written through write(2).
int hugetlbfs_write_begin(struct file *, struct address_space *, loff_t, unsigned int, unsigned int,
			  struct page **, void **)
{
	return -EINVAL;
}

int hugetlbfs_write_end(struct file *, struct address_space *, loff_t, unsigned int, unsigned int,
			struct page *, void *)
{
	BUG();
	return -EINVAL;
}

int hugetlbfs_set_page_dirty(struct page *page)
{
	SetPageDirty(compound_head(page));
	return 0;
}

// The mapping's reference moves to the new huge page, then its contents
// and state.
int hugetlbfs_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int)
{
	const int rc = migrate_huge_page_move_mapping(mapping, newpage, page);
	if (rc != MIGRATEPAGE_SUCCESS)
		return rc;
	migrate_page_copy(newpage, page);
	return MIGRATEPAGE_SUCCESS;
}

const struct address_space_operations hugetlbfs_aops = {
	.set_page_dirty = hugetlbfs_set_page_dirty,
	.write_begin = hugetlbfs_write_begin,
	.write_end = hugetlbfs_write_end,
	.migratepage = hugetlbfs_migrate_page,
};

const struct file_operations hugetlbfs_file_operations_table = {
	.llseek = default_llseek,
	.read = hugetlbfs_read,
	.mmap = hugetlbfs_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = hugetlb_get_unmapped_area,
};

const struct inode_operations hugetlbfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = hugetlbfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};

const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.evict_inode = hugetlbfs_evict_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = generic_show_options,
};

// ---- Mounting -----------------------------------------------------------------

enum {
	Opt_size,
	Opt_nr_inodes,
	Opt_mode,
	Opt_uid,
	Opt_gid,
	Opt_pagesize,
	Opt_err,
};

const struct match_token tokens[] = {
	{Opt_size, "size=%s"},		 {Opt_nr_inodes, "nr_inodes=%s"}, {Opt_mode, "mode=%o"},
	{Opt_uid, "uid=%u"},		 {Opt_gid, "gid=%u"},		  {Opt_pagesize, "pagesize=%s"},
	{Opt_err, nullptr},
};

// A size written in bytes, or in percent of the pool's configured pages.
enum class SizeUnit { none, bytes, percent };

int bad_val(const char *option, char *p)
{
	const char *eq = strchr(p, '=');
	pr_err("hugetlbfs: Bad value '%s' for mount option '%s'\n", eq ? eq + 1 : "", option);
	return -EINVAL;
}

int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig)
{
	substring_t args[MAX_OPT_ARGS];
	unsigned long long size = 0;
	SizeUnit setsize = SizeUnit::none;
	char *size_option = nullptr;
	char *p;

	if (!options)
		return 0;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		const int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid: {
			int option;
			if (match_int(&args[0], &option))
				return bad_val("uid", p);
			pconfig->uid = make_kuid(current_user_ns(), static_cast<uid_t>(option));
			if (!uid_valid(pconfig->uid))
				return bad_val("uid", p);
			break;
		}
		case Opt_gid: {
			int option;
			if (match_int(&args[0], &option))
				return bad_val("gid", p);
			pconfig->gid = make_kgid(current_user_ns(), static_cast<gid_t>(option));
			if (!gid_valid(pconfig->gid))
				return bad_val("gid", p);
			break;
		}
		case Opt_mode: {
			int option;
			if (match_octal(&args[0], &option))
				return bad_val("mode", p);
			pconfig->mode = static_cast<umode_t>(option & 01777U);
			break;
		}
		case Opt_size: {
			if (!isdigit(*args[0].from))
				return bad_val("size", p);
			char *rest;
			size = memparse(args[0].from, &rest);
			setsize = SizeUnit::bytes;
			size_option = p;
			if (*rest == '%')
				setsize = SizeUnit::percent;
			break;
		}
		case Opt_nr_inodes: {
			if (!isdigit(*args[0].from))
				return bad_val("nr_inodes", p);
			char *rest;
			pconfig->nr_inodes = static_cast<long>(memparse(args[0].from, &rest));
			break;
		}
		case Opt_pagesize: {
			char *rest;
			const unsigned long ps = memparse(args[0].from, &rest);
			pconfig->hstate = size_to_hstate(ps);
			if (!pconfig->hstate) {
				pr_err("hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
				return -EINVAL;
			}
			break;
		}
		default: {
			// A known option whose value does not fit its pattern
			// is a bad value, not an unknown option.
			static constexpr const char *names[] = {"size", "nr_inodes", "mode", "uid", "gid", "pagesize"};
			for (const char *name : names) {
				const size_t n = strlen(name);
				if (!strncmp(p, name, n) && p[n] == '=')
					return bad_val(name, p);
			}
			pr_err("hugetlbfs: Bad mount option: \"%s\"\n", p);
			return -EINVAL;
		}
		}
	}

	// Converted once every option is read, with the final page size.
	if (setsize == SizeUnit::percent) {
		if (size > 100)
			return bad_val("size", size_option);
		size <<= huge_page_shift(pconfig->hstate);
		size *= pconfig->hstate->max_huge_pages;
		size /= 100;
	}
	if (setsize != SizeUnit::none)
		pconfig->nr_blocks = static_cast<long>(size >> huge_page_shift(pconfig->hstate));
	return 0;
}

int hugetlbfs_fill_super(struct super_block *sb, void *data, int)
{
	save_mount_options(sb, static_cast<char *>(data));

	struct hugetlbfs_config config;
	config.nr_blocks = -1;
	config.nr_inodes = -1;
	config.uid = current_fsuid();
	config.gid = current_fsgid();
	config.mode = 0755;
	config.hstate = default_hstate();
	int ret = hugetlbfs_parse_options(static_cast<char *>(data), &config);
	if (ret)
		return ret;

	auto *sbinfo = static_cast<struct hugetlbfs_sb_info *>(kmalloc(sizeof(struct hugetlbfs_sb_info), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	sbinfo->hstate = config.hstate;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->max_inodes = config.nr_inodes;
	sbinfo->free_inodes = config.nr_inodes;
	sbinfo->spool = nullptr;
	if (config.nr_blocks != -1) {
		sbinfo->spool = hugepage_new_subpool(config.nr_blocks);
		if (!sbinfo->spool) {
			kfree(sbinfo);
			sb->s_fs_info = nullptr;
			return -ENOMEM;
		}
	}
	sb->s_maxbytes = 0x7fffffffffffffffLL;
	sb->s_blocksize = huge_page_size(config.hstate);
	sb->s_blocksize_bits = static_cast<unsigned char>(huge_page_shift(config.hstate));
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(hugetlbfs_get_root(sb, &config));
	if (!sb->s_root) {
		// put_super releases the subpool and the private data.
		return -ENOMEM;
	}
	return 0;
}

struct dentry *hugetlbfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_nodev(fs_type, flags, data, hugetlbfs_fill_super);
}

struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.mount = hugetlbfs_mount,
	.kill_sb = kill_litter_super,
};

const struct dentry_operations anon_ops = {
	.d_dname = simple_dname,
};

bool can_do_hugetlb_shm()
{
	const kgid_t shm_group = make_kgid(&init_user_ns, static_cast<gid_t>(sysctl_hugetlb_shm_group));
	return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

int get_hstate_idx(int page_size_log)
{
	if (!page_size_log)
		return static_cast<int>(default_hstate_idx);
	struct hstate *h = size_to_hstate(1UL << page_size_log);
	return h ? hstate_index(h) : -1;
}

} // namespace

extern "C" {

struct hstate *hstate_inode(struct inode *inode)
{
	return HUGETLBFS_SB(inode->i_sb)->hstate;
}

struct hstate *hstate_file(struct file *file)
{
	return hstate_inode(file_inode(file));
}

struct hugepage_subpool *subpool_inode(struct inode *inode)
{
	return HUGETLBFS_SB(inode->i_sb)->spool;
}

struct resv_map *inode_resv_map(struct inode *inode)
{
	return static_cast<struct resv_map *>(inode->i_mapping->private_data);
}

bool is_file_hugepages(struct file *file)
{
	return file->f_op == &hugetlbfs_file_operations_table || is_file_shm_hugepages(file);
}

struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, struct user_struct **user,
				int creat_flags, int page_size_log)
{
	*user = nullptr;
	const int hstate_idx = get_hstate_idx(page_size_log);
	if (hstate_idx < 0)
		return ERR_PTR<struct file>(-ENODEV);
	struct vfsmount *mnt = hugetlbfs_vfsmount[hstate_idx];
	if (!mnt)
		return ERR_PTR<struct file>(-ENOENT);

	if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
		*user = current_user();
		if (user_shm_lock(size, *user)) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("hugetlbfs: %s (%d): Using mlock ulimits for SHM_HUGETLB is deprecated\n",
					current->comm, current->pid);
			}
		} else {
			*user = nullptr;
			return ERR_PTR<struct file>(-EPERM);
		}
	}

	struct super_block *sb = mnt->mnt_sb;
	const struct qstr quick_string = QSTR_INIT(name, static_cast<u32>(strlen(name)));
	struct path path;
	struct file *file = ERR_PTR<struct file>(-ENOMEM);
	path.dentry = d_alloc_pseudo(sb, &quick_string);
	if (!path.dentry)
		goto out_shm_unlock;
	d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(mnt);
	{
		file = ERR_PTR<struct file>(-ENOSPC);
		struct inode *inode = hugetlbfs_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0);
		if (!inode)
			goto out_dentry;
		struct hstate *hstate = hstate_inode(inode);
		size = ALIGN(size, huge_page_size(hstate));
		file = ERR_PTR<struct file>(-ENOMEM);
		if (hugetlb_reserve_pages(inode, 0, static_cast<long>(size >> huge_page_shift(hstate)), nullptr,
					  acctflag)) {
			iput(inode);
			goto out_dentry;
		}
		d_instantiate(path.dentry, inode);
		inode->i_size = static_cast<loff_t>(size);
		clear_nlink(inode);
	}
	file = alloc_file(&path, FMODE_WRITE | FMODE_READ, &hugetlbfs_file_operations_table);
	if (IS_ERR(file))
		goto out_dentry;
	return file;

out_dentry:
	path_put(&path);
out_shm_unlock:
	if (*user) {
		user_shm_unlock(size, *user);
		*user = nullptr;
	}
	return file;
}

} // extern "C"

namespace {

int __init init_hugetlbfs_fs(void)
{
	// The pools exist: hugetlb_init ran earlier at this level.
	if (!hugetlb_max_hstate)
		return -ENOTSUPP;
	int error = bdi_init(&hugetlbfs_backing_dev_info);
	if (error)
		return error;
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache", sizeof(struct hugetlbfs_inode_info), 0,
						   0, init_once);
	if (!hugetlbfs_inode_cachep) {
		bdi_destroy(&hugetlbfs_backing_dev_info);
		return -ENOMEM;
	}
	error = register_filesystem(&hugetlbfs_fs_type);
	if (error) {
		kmem_cache_destroy(hugetlbfs_inode_cachep);
		bdi_destroy(&hugetlbfs_backing_dev_info);
		return error;
	}
	for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
		struct hstate *h = &hstates[i];
		char buf[32];
		snprintf(buf, sizeof(buf), "pagesize=%luK", huge_page_size(h) / 1024);
		struct vfsmount *mnt = kern_mount_data(&hugetlbfs_fs_type, buf);
		if (IS_ERR(mnt)) {
			pr_err("hugetlbfs: Cannot mount internal hugetlbfs for page size %luK",
			       huge_page_size(h) / 1024);
			continue;
		}
		hugetlbfs_vfsmount[i] = mnt;
	}
	return hugetlbfs_vfsmount[default_hstate_idx] ? 0 : -ENOMEM;
}
device_initcall_sync(init_hugetlbfs_fs);

} // namespace
