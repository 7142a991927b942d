// Socket filters: filter objects prepared from checked classic programs
// (translated for the interpreter), attached to a socket, detached, read
// back, and run on every packet queued to the socket.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/kernel.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

unsigned int classic_bytes(unsigned int len)
{
	return len * static_cast<unsigned int>(sizeof(struct sock_filter));
}

void release_orig_filter(struct sk_filter *fp)
{
	struct sock_fprog_kern *fprog = fp->orig_prog;
	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
		fp->orig_prog = nullptr;
	}
}

void sk_filter_release_rcu(struct callback_head *rcu)
{
	struct sk_filter *fp = container_of(rcu, struct sk_filter, rcu);
	release_orig_filter(fp);
	bpf_jit_free(fp);
}

// Gives the filter room for size bytes: with a socket a new object charged
// to it (the old one uncharged), without one a reallocation. NULL when
// memory is short; the old object is then left as it was.
struct sk_filter *migrate_realloc(struct sk_filter *fp, struct sock *sk, unsigned int size)
{
	if (sk) {
		auto *fp_new = static_cast<struct sk_filter *>(sock_kmalloc(sk, static_cast<int>(size), GFP_KERNEL));
		if (fp_new) {
			memcpy(fp_new, fp, sizeof(*fp));
			// The program as given moves to the new object.
			fp->orig_prog = nullptr;
			sk_filter_uncharge(sk, fp);
		}
		return fp_new;
	}
	return static_cast<struct sk_filter *>(krealloc(fp, size, GFP_KERNEL));
}

void release_prepared(struct sk_filter *fp, struct sock *sk)
{
	if (sk)
		sk_filter_uncharge(sk, fp);
	else
		kfree(fp);
}

// Translates the checked classic program held in fp into its internal form.
struct sk_filter *migrate_filter(struct sk_filter *fp, struct sock *sk)
{
	const unsigned int old_len = fp->len;
	auto *old_prog = static_cast<struct sock_filter *>(kmemdup(fp->insns, classic_bytes(old_len), GFP_KERNEL));
	if (!old_prog) {
		release_prepared(fp, sk);
		return static_cast<struct sk_filter *>(ERR_PTR(-ENOMEM));
	}
	int new_len;
	int err = sk_convert_filter(old_prog, static_cast<int>(old_len), nullptr, &new_len);
	if (!err) {
		struct sk_filter *fp_new = migrate_realloc(fp, sk, sk_filter_size(static_cast<unsigned int>(new_len)));
		if (!fp_new) {
			err = -ENOMEM;
		} else {
			fp = fp_new;
			fp->len = static_cast<u32>(new_len) & 0x7fffffff;
			err = sk_convert_filter(old_prog, static_cast<int>(old_len), fp->insnsi, &new_len);
			if (!err)
				sk_filter_select_runtime(fp);
		}
	}
	kfree(old_prog);
	if (err) {
		release_prepared(fp, sk);
		return static_cast<struct sk_filter *>(ERR_PTR(err));
	}
	return fp;
}

// Checks and translates; on error the object is released (uncharged from
// the socket, or freed).
struct sk_filter *prepare_filter(struct sk_filter *fp, struct sock *sk)
{
	fp->jited = 0;
	fp->bpf_func = nullptr;
	if (int err = sk_chk_filter(fp->insns, fp->len)) {
		release_prepared(fp, sk);
		return static_cast<struct sk_filter *>(ERR_PTR(err));
	}
	// The classic compiler hook takes nothing on this system: the
	// program is translated, and the internal compiler may take that.
	bpf_jit_compile(fp);
	return migrate_filter(fp, sk);
}

int store_orig_filter(struct sk_filter *fp, unsigned int len)
{
	auto *fkprog = static_cast<struct sock_fprog_kern *>(kmalloc(sizeof(struct sock_fprog_kern), GFP_KERNEL));
	if (!fkprog)
		return -ENOMEM;
	fkprog->filter = static_cast<struct sock_filter *>(kmemdup(fp->insns, classic_bytes(len), GFP_KERNEL));
	if (!fkprog->filter) {
		kfree(fkprog);
		return -ENOMEM;
	}
	fkprog->len = static_cast<u16>(len);
	fp->orig_prog = fkprog;
	return 0;
}

} // namespace

extern "C" void sk_filter_select_runtime(struct sk_filter *fp)
{
	fp->bpf_func = __sk_run_filter;
	bpf_int_jit_compile(fp);
}
EXPORT_SYMBOL(sk_filter_select_runtime);

extern "C" void sk_filter_free(struct sk_filter *fp)
{
	bpf_jit_free(fp);
}
EXPORT_SYMBOL(sk_filter_free);

extern "C" void sk_filter_release(struct sk_filter *fp)
{
	if (atomic_dec_and_test(&fp->refcnt))
		call_rcu_sched(&fp->rcu, sk_filter_release_rcu);
}
EXPORT_SYMBOL(sk_filter_release);

extern "C" void sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	atomic_inc(&fp->refcnt);
	atomic_add(static_cast<int>(sk_filter_size(fp->len)), &sk->sk_omem_alloc);
}
EXPORT_SYMBOL(sk_filter_charge);

extern "C" void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	atomic_sub(static_cast<int>(sk_filter_size(fp->len)), &sk->sk_omem_alloc);
	sk_filter_release(fp);
}
EXPORT_SYMBOL(sk_filter_uncharge);

extern "C" int sk_unattached_filter_create(struct sk_filter **pfp, struct sock_fprog_kern *fprog)
{
	if (!fprog->filter)
		return -EINVAL;
	auto *fp = static_cast<struct sk_filter *>(kmalloc(sk_filter_size(fprog->len), GFP_KERNEL));
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insns, fprog->filter, classic_bytes(fprog->len));
	atomic_set(&fp->refcnt, 1);
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	fp = prepare_filter(fp, nullptr);
	if (IS_ERR(fp))
		return static_cast<int>(PTR_ERR(fp));
	*pfp = fp;
	return 0;
}
EXPORT_SYMBOL(sk_unattached_filter_create);

extern "C" void sk_unattached_filter_destroy(struct sk_filter *fp)
{
	sk_filter_release(fp);
}
EXPORT_SYMBOL(sk_unattached_filter_destroy);

extern "C" int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	if (!fprog->filter)
		return -EINVAL;
	// A length the checker refuses gets its error before anything is
	// charged.
	if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return -EINVAL;
	const unsigned int sk_fsize = sk_filter_size(fprog->len);
	auto *fp = static_cast<struct sk_filter *>(sock_kmalloc(sk, static_cast<int>(sk_fsize), GFP_KERNEL));
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insns, fprog->filter, classic_bytes(fprog->len))) {
		sock_kfree_s(sk, fp, static_cast<int>(sk_fsize));
		return -EFAULT;
	}
	atomic_set(&fp->refcnt, 1);
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	if (store_orig_filter(fp, fprog->len)) {
		sk_filter_uncharge(sk, fp);
		return -ENOMEM;
	}
	fp = prepare_filter(fp, sk);
	if (IS_ERR(fp))
		return static_cast<int>(PTR_ERR(fp));
	struct sk_filter *old_fp;
	{
		SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
		if (sock_flag(sk, SOCK_FILTER_LOCKED)) {
			old_fp = fp;  // locked meanwhile: the new one goes
		} else {
			old_fp = sk->sk_filter;
			rcu_assign_pointer(sk->sk_filter, fp);
			fp = nullptr;
		}
	}
	if (old_fp)
		sk_filter_uncharge(sk, old_fp);
	return fp ? -EPERM : 0;
}
EXPORT_SYMBOL(sk_attach_filter);

extern "C" int sk_detach_filter(struct sock *sk)
{
	struct sk_filter *filter;
	{
		SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
		if (sock_flag(sk, SOCK_FILTER_LOCKED))
			return -EPERM;
		filter = sk->sk_filter;
		if (!filter)
			return -ENOENT;
		RCU_INIT_POINTER(sk->sk_filter, static_cast<struct sk_filter *>(nullptr));
	}
	sk_filter_uncharge(sk, filter);
	return 0;
}
EXPORT_SYMBOL(sk_detach_filter);

extern "C" int sk_get_filter(struct sock *sk, struct sock_filter __user *ubuf, unsigned int len)
{
	struct sk_filter *filter;
	{
		SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
		filter = sk->sk_filter;
		if (!filter)
			return 0;
		// Held across the copy, which may fault and sleep.
		atomic_inc(&filter->refcnt);
	}
	const struct sock_fprog_kern *fprog = filter->orig_prog;
	int ret = fprog ? fprog->len : 0;
	if (fprog && len) {
		if (len < fprog->len)
			ret = -EINVAL;
		else if (copy_to_user(ubuf, fprog->filter, classic_bytes(fprog->len)))
			ret = -EFAULT;
	}
	sk_filter_release(filter);
	return ret;
}
EXPORT_SYMBOL(sk_get_filter);

extern "C" int sk_filter(struct sock *sk, struct sk_buff *skb)
{
	// Emergency memory is only for sockets that keep the reserves going.
	if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	if (int err = security_sock_rcv_skb(sk, skb))
		return err;
	RcuReadGuard rcu;
	const struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (!filter)
		return 0;
	const unsigned int pkt_len = SK_RUN_FILTER(filter, skb);
	return pkt_len ? pskb_trim(skb, pkt_len) : -EPERM;
}
EXPORT_SYMBOL(sk_filter);
