// System V shared memory: shmget, shmat, shmdt, shmctl.
//
// A segment's memory is an unlinked tmpfs file. Each attachment is a file
// of its own on the same path whose mapping operations wrap the tmpfs
// ones, so that the segment counts its mappings (shm_nattch) and a removal
// requested while attached waits for the last detach.
//
// Lock order: mmap_sem, the table's rwsem, the segment lock. shmat looks
// the segment up and releases the table before it maps.
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hugetlb.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/security.h>
#include <varno/mm.h>
#include <varno/path.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/resource.h>

#include "util.h"

namespace {
constexpr size_t SHMMAX = 0xfffffffffeffffffUL;
constexpr size_t SHMALL = 0xfffffffffeffffffUL;
constexpr int SHMMNI = 4096;
constexpr unsigned long SHMMIN = 1;

} // namespace

// Global, not file-local: the security module's hooks name it.
struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	struct file *shm_file;	   // shm_perm.lock, as the fields below
	unsigned long shm_nattch;
	unsigned long shm_segsz;
	long shm_atim;
	long shm_dtim;
	long shm_ctim;
	pid_t shm_cprid;
	pid_t shm_lprid;
	struct task_struct *shm_creator; // the table's rwsem (write)
	struct user_struct *mlock_user;  // shm_perm.lock: charged for SHM_LOCKED
};

namespace {

// The private data of an attachment file.
struct shm_file_data {
	int id;
	struct ipc_namespace *ns;
	struct file *file; // the segment's tmpfs file
	const struct vm_operations_struct *vm_ops;
};

struct shm_file_data *shm_file_data_of(struct file *file)
{
	return static_cast<struct shm_file_data *>(file->private_data);
}

struct shmid_kernel *shp_of(struct kern_ipc_perm *perm) { return container_of(perm, struct shmid_kernel, shm_perm); }

// The last reference: the module's blob goes with the memory.
void shm_rcu_free(struct callback_head *head)
{
	security_shm_free(static_cast<struct shmid_kernel *>(ipc_rcu_object(head)));
	ipc_rcu_free(head);
}

struct ipc_ids &shm_ids(struct ipc_namespace *ns) { return ns->ids[IPC_SHM_IDS]; }

long now_seconds() { return static_cast<long>(get_seconds()); }

unsigned long pages_of(unsigned long bytes) { return (bytes + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// With the table written-locked; takes the segment lock itself.
void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	struct file *file;
	struct user_struct *mlock_user;
	{
		SpinLockGuard guard(shp->shm_perm.lock);
		file = shp->shm_file;
		shp->shm_file = nullptr;
		mlock_user = shp->mlock_user;
		shp->mlock_user = nullptr;
		ns->shm_tot -= pages_of(shp->shm_segsz);
		ipc_rmid(&shm_ids(ns), &shp->shm_perm);
	}
	// A locked segment gives its charge back to the user who locked it;
	// a huge-page segment gives back what its creation charged.
	if (!is_file_hugepages(file))
		shmem_lock(file, 0, mlock_user);
	else if (mlock_user)
		user_shm_unlock(static_cast<size_t>(i_size_read(file_inode(file))), mlock_user);
	fput(file);
	ipc_rcu_putref(shp, shm_rcu_free);
}

bool shm_may_destroy_locked(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	lockdep_assert_held(&shp->shm_perm.lock);
	return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

enum class AttachmentEnd { detach, attach_done };

// Drops one attachment, and destroys the segment when that was the last
// one it waited for; with the table written-locked. A detach records the
// detaching process and the time, under the same lock as the count.
void shm_drop_attachment(struct ipc_namespace *ns, struct shmid_kernel *shp, AttachmentEnd end)
{
	bool destroy;
	{
		SpinLockGuard guard(shp->shm_perm.lock);
		if (end == AttachmentEnd::detach) {
			shp->shm_lprid = task_tgid_vnr(current);
			shp->shm_dtim = now_seconds();
		}
		shp->shm_nattch--;
		destroy = shm_may_destroy_locked(ns, shp);
	}
	if (destroy)
		shm_destroy(ns, shp);
}

// Drops one attachment; with the table written-locked.
void shm_detach_one(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	shm_drop_attachment(ns, shp, AttachmentEnd::detach);
}

// Ends the attachment shmat held while it mapped; the mapping counts
// itself, so this is no detach: the detach time and pid stay as they were.
// With the table written-locked.
void shm_attach_end(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	shm_drop_attachment(ns, shp, AttachmentEnd::attach_done);
}

void shm_open(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	ReadSemGuard table(shm_ids(sfd->ns).rwsem);
	// Every mapping of the segment holds an attachment: it is there.
	struct kern_ipc_perm *perm = ipc_obtain_object(&shm_ids(sfd->ns), sfd->id);
	if (WARN_ON(IS_ERR(perm)))
		return;
	struct shmid_kernel *shp = shp_of(perm);
	SpinLockGuard guard(perm->lock);
	shp->shm_atim = now_seconds();
	shp->shm_lprid = task_tgid_vnr(current);
	shp->shm_nattch++;
}

void shm_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	WriteSemGuard table(shm_ids(sfd->ns).rwsem);
	struct kern_ipc_perm *perm = ipc_obtain_object(&shm_ids(sfd->ns), sfd->id);
	if (WARN_ON(IS_ERR(perm)))
		return;
	shm_detach_one(sfd->ns, shp_of(perm));
}

int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	return shm_file_data_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}

void shm_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	const struct vm_operations_struct *ops = shm_file_data_of(vma->vm_file)->vm_ops;
	if (ops->map_pages)
		ops->map_pages(vma, vmf);
}

int shm_set_policy(struct vm_area_struct *vma, struct mempolicy *new_policy)
{
	const struct vm_operations_struct *ops = shm_file_data_of(vma->vm_file)->vm_ops;
	return ops->set_policy ? ops->set_policy(vma, new_policy) : 0;
}

struct mempolicy *shm_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	const struct vm_operations_struct *ops = shm_file_data_of(vma->vm_file)->vm_ops;
	return ops->get_policy ? ops->get_policy(vma, addr) : vma->vm_policy;
}

const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.fault = shm_fault,
	.map_pages = shm_map_pages,
	.set_policy = shm_set_policy,
	.get_policy = shm_get_policy,
};

int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	int err = sfd->file->f_op->mmap(sfd->file, vma);
	if (err)
		return err;
	sfd->vm_ops = vma->vm_ops;
	vma->vm_ops = &shm_vm_ops;
	shm_open(vma);
	return 0;
}

int shm_release(struct inode *, struct file *file)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	put_ipc_ns(sfd->ns);
	kfree(sfd);
	file->private_data = nullptr;
	return 0;
}

int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct file *backing = shm_file_data_of(file)->file;
	if (!backing->f_op->fsync)
		return -EINVAL;
	return backing->f_op->fsync(backing, start, end, datasync);
}

long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct file *backing = shm_file_data_of(file)->file;
	if (!backing->f_op->fallocate)
		return -EOPNOTSUPP;
	return backing->f_op->fallocate(file, mode, offset, len);
}

unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				    unsigned long flags)
{
	struct file *backing = shm_file_data_of(file)->file;
	return backing->f_op->get_unmapped_area(backing, addr, len, pgoff, flags);
}

constexpr struct file_operations shm_attachment_operations = {
	.llseek = noop_llseek,
	.mmap = shm_mmap,
	.release = shm_release,
	.fsync = shm_fsync,
	.fallocate = shm_fallocate,
};

// Attachments of huge-page segments: the same, placed at huge-page
// boundaries. The two stay distinct objects: the table tells a huge-page
// attachment.
constexpr struct file_operations placed_at_huge_pages(struct file_operations ops)
{
	ops.get_unmapped_area = shm_get_unmapped_area;
	return ops;
}

constinit const struct file_operations shm_file_operations = shm_attachment_operations;
constinit const struct file_operations shm_file_operations_huge = placed_at_huge_pages(shm_attachment_operations);

int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	size_t size = params->u.size;
	int shmflg = params->flg;
	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	unsigned long numpages = pages_of(size);
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;
	struct hstate *hs = nullptr;
	const int size_log = (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK;
	if (shmflg & SHM_HUGETLB) {
		hs = size_log ? size_to_hstate(1UL << size_log) : (hugetlb_max_hstate ? default_hstate() : nullptr);
		if (!hs)
			return -EINVAL;
	}
	auto *shp = static_cast<struct shmid_kernel *>(ipc_rcu_alloc(sizeof(struct shmid_kernel)));
	if (!shp)
		return -ENOMEM;
	shp->shm_perm.key = params->key;
	shp->shm_perm.mode = static_cast<umode_t>(shmflg & 0777);
	shp->shm_perm.security = nullptr;
	if (int err = security_shm_alloc(shp)) {
		ipc_rcu_putref(shp, ipc_rcu_free);
		return err;
	}
	char name[13];
	snprintf(name, sizeof(name), "SYSV%08x", static_cast<unsigned int>(params->key));
	struct file *file;
	if (hs) {
		// The huge-page file reserves its pages unless asked not to.
		file = hugetlb_file_setup(name, ALIGN(size, huge_page_size(hs)),
					  (shmflg & SHM_NORESERVE) ? VMA_NO_RESERVE : 0, &shp->mlock_user,
					  HUGETLB_SHMFS_INODE, size_log);
	} else {
		// Strict commit accounting charges every segment in full.
		unsigned long flags = 0;
		if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != COMMIT_STRICT)
			flags = SHMEM_NORESERVE;
		file = shmem_file_setup(name, static_cast<loff_t>(size), flags);
	}
	if (IS_ERR(file)) {
		ipc_rcu_putref(shp, shm_rcu_free);
		return static_cast<int>(PTR_ERR(file));
	}
	shp->shm_cprid = task_tgid_vnr(current);
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = now_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = file;
	shp->shm_creator = current;
	int index = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (index < 0) {
		if (hs && shp->mlock_user)
			user_shm_unlock(static_cast<size_t>(i_size_read(file_inode(file))), shp->mlock_user);
		fput(file);
		ipc_rcu_putref(shp, shm_rcu_free);
		return index;
	}
	file_inode(file)->i_ino = static_cast<unsigned long>(shp->shm_perm.id);
	ns->shm_tot += numpages;
	return shp->shm_perm.id;
}

int shm_more_checks(struct kern_ipc_perm *perm, struct ipc_params *params)
{
	return shp_of(perm)->shm_segsz < params->u.size ? -EINVAL : 0;
}

int shm_security(struct kern_ipc_perm *perm, int flg) { return security_shm_associate(shp_of(perm), flg); }

const struct ipc_ops shm_ops = {newseg, shm_security, shm_more_checks};

// The first step of shmat: checks, takes an attachment and a reference on
// the backing file. Returns the backing file and the segment size.
long shmat_take(struct ipc_namespace *ns, int shmid, short acc_mode, char __user *shmaddr, int shmflg,
		struct file **filep, unsigned long *size)
{
	ReadSemGuard table(shm_ids(ns).rwsem);
	struct kern_ipc_perm *perm = ipc_obtain_object_check(&shm_ids(ns), shmid);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	if (ipcperms(ns, perm, acc_mode))
		return -EACCES;
	struct shmid_kernel *shp = shp_of(perm);
	if (int err = security_shm_shmat(shp, shmaddr, shmflg))
		return err;
	SpinLockGuard guard(perm->lock);
	if (perm->deleted)
		return -EIDRM;
	*filep = get_file(shp->shm_file);
	// Keeps the segment alive until the mapping counts itself.
	shp->shm_nattch++;
	*size = static_cast<unsigned long>(i_size_read(file_inode(shp->shm_file)));
	return 0;
}

} // namespace

extern "C" bool is_file_shm_hugepages(struct file *file)
{
	return file->f_op == &shm_file_operations_huge;
}

long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (shmid < 0)
		return -EINVAL;
	auto addr = reinterpret_cast<unsigned long>(shmaddr);
	unsigned long flags = MAPF_SHARED;
	if (addr) {
		if (addr & (shmlba - 1)) {
			if (shmflg & SHM_RND)
				addr &= ~(shmlba - 1);
			else if (addr & ~PAGE_MASK)
				return -EINVAL;
		}
		flags |= MAPF_FIXED;
	} else if (shmflg & SHM_REMAP) {
		return -EINVAL;
	}
	unsigned long prot;
	short acc_mode;
	fmode_t f_mode;
	if (shmflg & SHM_RDONLY) {
		prot = PROTF_READ;
		acc_mode = 0444;
		f_mode = FMODE_READ;
	} else {
		prot = PROTF_READ | PROTF_WRITE;
		acc_mode = 0666;
		f_mode = FMODE_READ | FMODE_WRITE;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROTF_EXEC;
		acc_mode |= 0111;
	}
	struct file *backing;
	unsigned long size;
	long err = shmat_take(ns, shmid, acc_mode, shmaddr, shmflg, &backing, &size);
	if (err)
		return err;

	err = -ENOMEM;
	auto *sfd = static_cast<struct shm_file_data *>(kzalloc(sizeof(struct shm_file_data), GFP_KERNEL));
	struct file *file = nullptr;
	if (sfd) {
		path_get(&backing->f_path);
		file = alloc_file(&backing->f_path, f_mode,
				  is_file_hugepages(backing) ? &shm_file_operations_huge : &shm_file_operations);
		if (IS_ERR(file)) {
			err = PTR_ERR(file);
			path_put(&backing->f_path);
			kfree(sfd);
			file = nullptr;
		} else {
			file->private_data = sfd;
			file->f_mapping = backing->f_mapping;
			sfd->id = shmid;
			// An attachment keeps its namespace (and so the segment's
			// table) alive until it is detached.
			sfd->ns = get_ipc_ns(ns);
			sfd->file = backing;
		}
	}
	if (file) {
		struct mm_struct *mm = current->mm;
		unsigned long populate = 0;
		err = security_mmap_file(file, prot, flags);
		if (!err) {
			WriteSemGuard mmap(mm->mmap_sem);
			if (addr && !(shmflg & SHM_REMAP)) {
				if (addr + size < addr || find_vma_intersection(mm, addr, addr + size))
					err = -EINVAL;
				else if (addr < mm->start_stack && addr > mm->start_stack - size - PAGE_SIZE * 5)
					err = -EINVAL;
			}
			if (!err) {
				unsigned long result = do_mmap_pgoff(file, addr, size, prot, flags, 0, &populate);
				if (IS_ERR_VALUE(result))
					err = static_cast<long>(result);
				else
					*raddr = result;
			}
		}
		if (!err && populate)
			mm_populate(*raddr, populate);
		// The mapping holds its own reference.
		fput(file);
	}
	fput(backing);
	// The attachment taken above ends; the mapping counted itself.
	WriteSemGuard table(shm_ids(ns).rwsem);
	struct kern_ipc_perm *perm = ipc_obtain_object(&shm_ids(ns), shmid);
	if (!WARN_ON(IS_ERR(perm)))
		shm_attach_end(ns, shp_of(perm));
	return err;
}

namespace {

// Adds a segment's resident and swapped-out pages to the sums.
void shm_add_rss_swap(struct shmid_kernel *shp, unsigned long *rss, unsigned long *swp)
{
	struct file *file = shp->shm_file;
	struct inode *inode = file_inode(file);
	if (is_file_hugepages(file)) {
		*rss += inode->i_mapping->nrpages * pages_per_huge_page(hstate_file(file));
		return;
	}
	struct shmem_inode_info *info = SHMEM_I(inode);
	SpinLockGuard guard(info->lock);
	*rss += inode->i_mapping->nrpages;
	*swp += info->swapped;
}

long shmctl_info(struct ipc_namespace *ns, int cmd, void __user *buf)
{
	if (int err = security_shm_shmctl(nullptr, cmd))
		return err;
	if (cmd == IPC_INFO) {
		struct shminfo64 info = {};
		info.shmmax = ns->shm_ctlmax;
		info.shmmin = SHMMIN;
		info.shmmni = info.shmseg = static_cast<u64>(ns->shm_ctlmni);
		info.shmall = ns->shm_ctlall;
		int max_id;
		{
			ReadSemGuard table(shm_ids(ns).rwsem);
			max_id = ipc_get_maxid(&shm_ids(ns));
		}
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		return max_id < 0 ? 0 : max_id;
	}
	struct shm_info info = {};
	int max_id;
	{
		ReadSemGuard table(shm_ids(ns).rwsem);
		info.used_ids = shm_ids(ns).in_use;
		ipc_for_each(&shm_ids(ns), [&](struct kern_ipc_perm *perm) {
			unsigned long rss = 0, swp = 0;
			shm_add_rss_swap(shp_of(perm), &rss, &swp);
			info.shm_rss += rss;
			info.shm_swp += swp;
			return false;
		});
		info.shm_tot = ns->shm_tot;
		max_id = ipc_get_maxid(&shm_ids(ns));
	}
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

long shmctl_stat(struct ipc_namespace *ns, int shmid, int cmd, void __user *buf)
{
	struct shmid64_ds out = {};
	int result = 0;
	{
		ReadSemGuard table(shm_ids(ns).rwsem);
		struct kern_ipc_perm *perm = cmd == SHM_STAT ? ipc_obtain_object(&shm_ids(ns), shmid)
							     : ipc_obtain_object_check(&shm_ids(ns), shmid);
		if (IS_ERR(perm))
			return PTR_ERR(perm);
		if (ipcperms(ns, perm, 0444))
			return -EACCES;
		struct shmid_kernel *shp = shp_of(perm);
		if (int err = security_shm_shmctl(shp, cmd))
			return err;
		SpinLockGuard guard(perm->lock);
		kernel_to_ipc64_perm(perm, &out.shm_perm);
		out.shm_segsz = shp->shm_segsz;
		out.shm_atime = shp->shm_atim;
		out.shm_dtime = shp->shm_dtim;
		out.shm_ctime = shp->shm_ctim;
		out.shm_cpid = shp->shm_cprid;
		out.shm_lpid = shp->shm_lprid;
		out.shm_nattch = shp->shm_nattch;
		if (cmd == SHM_STAT)
			result = perm->id;
	}
	if (copy_to_user(buf, &out, sizeof(out)))
		return -EFAULT;
	return result;
}

void do_shm_rmid(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	{
		SpinLockGuard guard(shp->shm_perm.lock);
		if (shp->shm_nattch) {
			shp->shm_perm.mode |= SHM_DEST;
			// shmget no longer finds it.
			shp->shm_perm.key = IPC_PRIVATE;
			return;
		}
	}
	shm_destroy(ns, shp);
}

// The commands that only read: the table's read lock at most.
long shmctl_nolock(struct ipc_namespace *ns, int shmid, int cmd, void __user *buf)
{
	if (cmd == IPC_INFO || cmd == SHM_INFO)
		return shmctl_info(ns, cmd, buf);
	return shmctl_stat(ns, shmid, cmd, buf);
}

long shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, void __user *buf)
{
	struct shmid64_ds in;
	if (cmd == IPC_SET && copy_from_user(&in, buf, sizeof(in)))
		return -EFAULT;
	WriteSemGuard table(shm_ids(ns).rwsem);
	struct kern_ipc_perm *perm = ipcctl_pre_down_nolock(ns, &shm_ids(ns), shmid, cmd, &in.shm_perm, 0);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct shmid_kernel *shp = shp_of(perm);
	if (int err = security_shm_shmctl(shp, cmd))
		return err;
	if (cmd == IPC_RMID) {
		do_shm_rmid(ns, shp);
		return 0;
	}
	SpinLockGuard guard(perm->lock);
	int err = ipc_update_perm(&in.shm_perm, perm);
	if (err)
		return err;
	shp->shm_ctim = now_seconds();
	return 0;
}

// SHM_LOCK charges the segment's size to the caller's allowance of locked
// memory (RLIMIT_MEMLOCK, unless it holds CAP_IPC_LOCK); SHM_UNLOCK and
// destruction give it back to the user charged.
long shmctl_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	ReadSemGuard table(shm_ids(ns).rwsem);
	struct kern_ipc_perm *perm = ipc_obtain_object_check(&shm_ids(ns), shmid);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct shmid_kernel *shp = shp_of(perm);
	if (int err = security_shm_shmctl(shp, cmd))
		return err;
	struct file *unlocked;
	{
		SpinLockGuard guard(perm->lock);
		if (perm->deleted)
			return -EIDRM;
		if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
			kuid_t euid = current_euid();
			if (!uid_eq(euid, perm->uid) && !uid_eq(euid, perm->cuid))
				return -EPERM;
			if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK))
				return -EPERM;
		}
		// Huge pages are never reclaimed: nothing to lock.
		if (is_file_hugepages(shp->shm_file))
			return 0;
		if (cmd == SHM_LOCK) {
			struct user_struct *user = current_user();
			if (int err = shmem_lock(shp->shm_file, 1, user))
				return err;
			if (!(perm->mode & SHM_LOCKED)) {
				perm->mode |= SHM_LOCKED;
				shp->mlock_user = user;
			}
			return 0;
		}
		if (!(perm->mode & SHM_LOCKED))
			return 0;
		shmem_lock(shp->shm_file, 0, shp->mlock_user);
		perm->mode &= static_cast<umode_t>(~SHM_LOCKED);
		shp->mlock_user = nullptr;
		unlocked = get_file(shp->shm_file);
	}
	// Pages reclaim set aside while the segment was locked go back to the
	// lists it scans; the reference keeps the file while the lock is let go.
	shmem_unlock_mapping(unlocked->f_mapping);
	fput(unlocked);
	return 0;
}

// Owners are shown as the file's opener sees them.
void sysvipc_shm_proc_show(struct seq_file *s, struct kern_ipc_perm *perm)
{
	struct user_namespace *user_ns = seq_user_ns(s);
	struct shmid_kernel *shp = shp_of(perm);
	unsigned long rss = 0, swp = 0;
	shm_add_rss_swap(shp, &rss, &swp);
	seq_printf(s,
		   "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %21lu %21lu\n",
		   perm->key, perm->id, perm->mode, shp->shm_segsz, shp->shm_cprid, shp->shm_lprid, shp->shm_nattch,
		   from_kuid_munged(user_ns, perm->uid), from_kgid_munged(user_ns, perm->gid),
		   from_kuid_munged(user_ns, perm->cuid), from_kgid_munged(user_ns, perm->cgid),
		   static_cast<unsigned long>(shp->shm_atim), static_cast<unsigned long>(shp->shm_dtim),
		   static_cast<unsigned long>(shp->shm_ctim), rss * PAGE_SIZE, swp * PAGE_SIZE);
}

// Visits every segment with the table written-locked; visit may destroy.
template <typename Visit>
void shm_for_each_locked(struct ipc_namespace *ns, Visit visit)
{
	lockdep_assert_held(&shm_ids(ns).rwsem);
	ipc_for_each(&shm_ids(ns), [&](struct kern_ipc_perm *perm) {
		visit(shp_of(perm));
		return false;
	});
}
} // namespace

void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
}

void shm_init(void)
{
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  "
				"cgid      atime      dtime      ctime                   rss                  swap\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}

void shm_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &shm_ids(ns), [](struct ipc_namespace *ns, struct kern_ipc_perm *perm) {
		do_shm_rmid(ns, shp_of(perm));
	});
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
	WriteSemGuard table(shm_ids(ns).rwsem);
	shm_for_each_locked(ns, [ns](struct shmid_kernel *shp) {
		if (shp->shm_creator)
			return;
		bool destroy;
		{
			SpinLockGuard guard(shp->shm_perm.lock);
			destroy = shm_may_destroy_locked(ns, shp);
		}
		if (destroy)
			shm_destroy(ns, shp);
	});
}

extern "C" void exit_shm(struct task_struct *tsk)
{
	struct ipc_namespace *ns = tsk->nsproxy->ipc_ns;
	if (!shm_ids(ns).in_use)
		return;
	WriteSemGuard table(shm_ids(ns).rwsem);
	shm_for_each_locked(ns, [ns, tsk](struct shmid_kernel *shp) {
		if (shp->shm_creator != tsk)
			return;
		shp->shm_creator = nullptr;
		if (!ns->shm_rmid_forced)
			return;
		bool destroy;
		{
			SpinLockGuard guard(shp->shm_perm.lock);
			destroy = shm_may_destroy_locked(ns, shp);
		}
		if (destroy)
			shm_destroy(ns, shp);
	});
}

extern "C" long sys_shmget(key_t key, size_t size, int shmflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = shmflg;
	params.u.size = size;
	return ipcget(ns, &shm_ids(ns), &shm_ops, &params);
}

extern "C" long sys_shmat(int shmid, char __user *shmaddr, int shmflg)
{
	unsigned long address = 0;
	long err = do_shmat(shmid, shmaddr, shmflg, &address, SHMLBA);
	if (err)
		return err;
	return static_cast<long>(address);
}

extern "C" long sys_shmdt(char __user *shmaddr)
{
	auto addr = reinterpret_cast<unsigned long>(shmaddr);
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	WriteSemGuard mmap(mm->mmap_sem);
	long result = -EINVAL;
	unsigned long size = 0;
	struct vm_area_struct *vma = find_vma(mm, addr);
	// The first attachment mapping whose offset matches the address.
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
			size = static_cast<unsigned long>(i_size_read(file_inode(vma->vm_file)));
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
			result = 0;
			vma = next;
			break;
		}
		vma = next;
	}
	// Fragments of it left by partial mprotect or munmap.
	size = PAGE_ALIGN(size);
	while (vma && vma->vm_end - addr <= size) {
		struct vm_area_struct *next = vma->vm_next;
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff)
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
		vma = next;
	}
	return result;
}

extern "C" long sys_shmctl(int shmid, int cmd, void __user *buf)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case SHM_INFO:
	case SHM_STAT:
	case IPC_STAT:
		return shmctl_nolock(ns, shmid, cmd, buf);
	case IPC_RMID:
	case IPC_SET:
		return shmctl_down(ns, shmid, cmd, buf);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_lock(ns, shmid, cmd);
	default:
		return -EINVAL;
	}
}
