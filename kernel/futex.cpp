// Futexes: threads sleep on a 32-bit word of user memory and are woken by
// others; user space does the uncontended work and calls in only to block
// or to wake.
//
// Waiters are queued, by key, on the chains of a global hash table. A key
// names the futex independently of the address it is reached through: a
// private futex by (page address, mm), a shared anonymous one by (page,
// mm) with FUT_OFF_MMSHARED, a shared file one by (page index, inode) with
// FUT_OFF_INODE.
//
// Lost wake-ups: a waiter counts itself in the bucket's waiters before
// taking the lock and reading the word; a waker changes the word first and
// its key computation ends with a full barrier before it reads waiters, so
// a waker that sees none may skip the lock.
#include <asm/futex.h>
#include <varno/scope_exit.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/compat.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/fs.h>
#include <varno/futex.h>
#include <varno/hrtimer.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/pagemap.h>
#include <varno/pid.h>
#include <varno/plist.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/restart_block.h>
#include <varno/rtmutex.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

// Key offset bits: the word's offset in its page leaves the low two free.
#define FUT_OFF_INODE 1
#define FUT_OFF_MMSHARED 2

union futex_key {
	struct {
		unsigned long pgoff;
		struct inode *inode;
		int offset;
	} shared;
	struct {
		unsigned long address;
		struct mm_struct *mm;
		int offset;
	} private_;
	struct {
		unsigned long word;
		void *ptr;
		int offset;
	} both;
};
static_assert(sizeof(union futex_key) == 24);

#define FUTEX_KEY_INIT {.both = {0, nullptr, 0}}

struct futex_hash_bucket {
	atomic_t waiters;
	// Guards chain and the lock_ptr, key and links of its entries.
	spinlock_t lock;
	struct plist_head chain;
} __aligned(64);
static_assert(sizeof(struct futex_hash_bucket) == 64);

// One waiting task; lives on its stack.
struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	// The lock of the bucket it is queued on; NULL once a waker took it
	// off (the waker's last access).
	spinlock_t *lock_ptr;
	union futex_key key;
	// The priority-inheritance state a PI waiter holds a reference on;
	// always NULL for plain waiters.
	struct futex_pi_state *pi_state;
	// A requeue-PI waiter's rt-mutex waiter (on its stack); NULL once the
	// requeue took the PI futex for it.
	struct rt_mutex_waiter *rt_waiter;
	// The key a requeue-PI waiter expects to be moved to.
	union futex_key *requeue_pi_key;
	u32 bitset;
};

// The kernel side of a contended PI futex: an rt-mutex held on behalf of
// the task whose thread id is in the word. Freed, or kept as the freeing
// task's spare, when its last reference goes; references are taken and
// dropped under the bucket lock of key.
struct futex_pi_state {
	// In the owner's pi_state_list; the owner's pi_lock.
	struct list_head list;
	struct rt_mutex pi_mutex;
	// NULL after the owner exited holding the futex.
	struct task_struct *owner;
	atomic_t refcount;
	union futex_key key;
};

static inline void futex_q_init(struct futex_q *q)
{
	*q = {};
	q->key = FUTEX_KEY_INIT;
	q->bitset = FUTEX_BITSET_MATCH_ANY;
}

extern "C" {
int futex_cmpxchg_enabled;
}
static struct futex_hash_bucket *futex_queues;
static unsigned long futex_hashsize;

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
	return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

static struct futex_hash_bucket *hash_futex(const union futex_key *key)
{
	u32 words[4];
	static_assert(sizeof(words) == sizeof(key->both.word) + sizeof(key->both.ptr));
	__builtin_memcpy(words, &key->both.word, sizeof(words));
	u32 hash = jhash2(words, 4, static_cast<u32>(key->both.offset));
	return &futex_queues[hash & (futex_hashsize - 1)];
}

// ------------------------------------------------------------- waiter counts

static inline void hb_waiters_inc(struct futex_hash_bucket *hb)
{
	atomic_inc(&hb->waiters);
	// Ordered before the read of the futex word.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline void hb_waiters_dec(struct futex_hash_bucket *hb)
{
	atomic_dec(&hb->waiters);
}

static inline bool hb_waiters_pending(struct futex_hash_bucket *hb)
{
	return atomic_read(&hb->waiters) != 0;
}

// ----------------------------------------------------------------------- keys

static void get_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		// The waiter keeps the file's inode (and so the key) alive even
		// when the file is unmapped and closed during the wait.
		ihold(static_cast<struct inode *>(key->both.ptr));
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		break;
	case FUT_OFF_MMSHARED:
		atomic_inc(&static_cast<struct mm_struct *>(key->both.ptr)->mm_count);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		break;
	default:
		// A private key holds nothing; the barrier pairs with the
		// waiter's count.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
}

static void drop_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr) {
		WARN_ON_ONCE(1);
		return;
	}
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		iput(static_cast<struct inode *>(key->both.ptr));
		break;
	case FUT_OFF_MMSHARED:
		mmdrop(static_cast<struct mm_struct *>(key->both.ptr));
		break;
	default:
		break;
	}
}

static inline void put_futex_key(union futex_key *key)
{
	drop_futex_key_refs(key);
}

// Holds the references get_futex_key() took on a key until scope exit.
class FutexKeyRef {
public:
	explicit FutexKeyRef(union futex_key *key) : key_(key) {}
	~FutexKeyRef() { put_futex_key(key_); }
	FutexKeyRef(const FutexKeyRef &) = delete;
	FutexKeyRef &operator=(const FutexKeyRef &) = delete;

private:
	union futex_key *key_;
};

static int get_futex_key(u32 __user *uaddr, int fshared, union futex_key *key, int rw)
{
	unsigned long address = reinterpret_cast<unsigned long>(uaddr);
	struct mm_struct *mm = current->mm;

	key->both.offset = static_cast<int>(address % PAGE_SIZE);
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= key->both.offset;

	if (unlikely(!access_ok(uaddr, sizeof(u32))))
		return -EFAULT;

	if (!fshared) {
		key->private_.mm = mm;
		key->private_.address = address;
		get_futex_key_refs(key);
		return 0;
	}

	for (;;) {
		struct page *page;
		bool ro = false;
		int err = get_user_pages_fast(address, 1, 1, &page);
		if (err == -EFAULT && rw == 0) {
			err = get_user_pages_fast(address, 1, 0, &page);
			ro = true;
		}
		if (err < 0)
			return err;
		if (err == 0)
			return -EFAULT;

		// A page of a compound page: the head is locked and its mapping
		// read, the page first found gives the index. The pin on the
		// page found keeps the compound page, so the head's reference
		// is taken through it rather than by a second lookup (the
		// non-sleeping lookup does not walk huge-pool entries).
		struct page *head = page;
		if (unlikely(PageTail(page))) {
			head = compound_head(page);
			get_page(head);
			put_page(page);
		}

		// The page lock keeps the page in its mapping (and the mapping's
		// inode alive) until the key holds its own reference.
		lock_page(head);
		struct address_space *mapping = head->mapping;
		if (!mapping) {
			// The zero page, a page being taken away, or a shared-memory
			// page on its way to swap, which is looked up again.
			const bool swapping = PageSwapCache(head);
			unlock_page(head);
			put_page(head);
			if (swapping)
				continue;
			return -EFAULT;
		}
		if (PageAnon(head)) {
			// A copy-on-write page pinned only for reading is not the
			// page a writer would wake on.
			if (ro) {
				unlock_page(head);
				put_page(head);
				return -EFAULT;
			}
			key->both.offset |= FUT_OFF_MMSHARED;
			key->private_.mm = mm;
			key->private_.address = address;
		} else {
			// The base page's own index in the file, inside a huge page
			// too.
			key->both.offset |= FUT_OFF_INODE;
			key->shared.inode = mapping->host;
			key->shared.pgoff = __basepage_index(page);
		}
		get_futex_key_refs(key);
		unlock_page(head);
		put_page(head);
		return 0;
	}
}

// Reads the word under a bucket lock: a fault does not sleep.
static int get_futex_value_locked(u32 *dest, u32 __user *from)
{
	return futex_read_inatomic(dest, from);
}

static int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	return futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
}

// Makes the word's page present and writable, from process context with no
// bucket lock held, so that the atomic access under the lock can be tried
// again. The memory manager resolves a write fault at the address; the word
// itself is never written here, since a store of a value read earlier
// could undo another thread's change made in between.
static int fault_in_user_writeable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;
	// A task without user memory has no word to fault in.
	if (!mm)
		return -EFAULT;
	ReadSemGuard sem(mm->mmap_sem);
	return fixup_user_fault(current, mm, reinterpret_cast<unsigned long>(uaddr), FLT_WRITE);
}

// ------------------------------------------------------------- queueing

static inline struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
	struct futex_hash_bucket *hb = hash_futex(&q->key);
	hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

static inline void queue_unlock(struct futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	hb_waiters_dec(hb);
}

static inline void queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
	// Real-time waiters in priority order; every other waiter shares
	// priority 100 and keeps arrival order.
	int prio = min(current->normal_prio, MAX_RT_PRIO);
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);
}

static void __unqueue_futex(struct futex_q *q)
{
	if (WARN_ON_ONCE(!q->lock_ptr || !spin_is_locked(q->lock_ptr) || plist_node_empty(&q->list)))
		return;
	struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);
}

static void wake_futex(struct futex_q *q)
{
	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return;
	struct task_struct *p = q->task;
	get_task_struct(p);
	__unqueue_futex(q);
	// The entry lives on the waiter's stack: clearing lock_ptr is the
	// last touch of it.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELAXED);
	wake_up_state(p, TASK_NORMAL);
	put_task_struct(p);
}

// 1 when the entry was still queued (no wake-up took it), 0 when woken.
static int unqueue_me(struct futex_q *q)
{
	int ret = 0;
	for (;;) {
		spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
		if (!lock_ptr)
			break;
		SpinLockGuard guard(*lock_ptr);
		// A requeue may have moved the entry meanwhile.
		if (unlikely(lock_ptr != q->lock_ptr))
			continue;
		__unqueue_futex(q);
		BUG_ON(q->pi_state);
		ret = 1;
		break;
	}
	drop_futex_key_refs(&q->key);
	return ret;
}

static void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	if (hb1 > hb2) {
		struct futex_hash_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock(&hb2->lock);
}

static void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

// ------------------------------------------------------------------- wake

// Wakes up to nr_wake waiters of key in the locked bucket whose bit set
// shares a bit with bitset; one at least when any does, even for a count
// of 0. The number woken, or -EINVAL at the first waiter met that is of a
// PI futex (whatever its bit set).
static int wake_waiters_locked(struct futex_hash_bucket *hb, union futex_key *key, int nr_wake, u32 bitset)
{
	lockdep_assert_held(&hb->lock);
	int woken = 0;
	struct futex_q *q, *next;
	plist_for_each_entry_safe(q, next, &hb->chain, list) {
		if (!match_futex(&q->key, key))
			continue;
		if (q->pi_state || q->rt_waiter)
			return -EINVAL;
		if (!(q->bitset & bitset))
			continue;
		wake_futex(q);
		if (++woken >= nr_wake)
			break;
	}
	return woken;
}

static long futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	union futex_key key = FUTEX_KEY_INIT;
	int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 0);
	if (unlikely(ret != 0))
		return ret;

	struct futex_hash_bucket *hb = hash_futex(&key);
	if (!hb_waiters_pending(hb)) {
		put_futex_key(&key);
		return 0;
	}

	{
		SpinLockGuard guard(hb->lock);
		ret = wake_waiters_locked(hb, &key, nr_wake, bitset);
	}
	put_futex_key(&key);
	return ret;
}

// Applies the encoded operation to the word at uaddr: 1 or 0 from the
// comparison of its old value, or a negative error.
static int futex_atomic_op_inuser(int encoded_op, u32 __user *uaddr)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = (encoded_op << 8) >> 20;
	int cmparg = (encoded_op << 20) >> 20;
	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28))
		oparg = static_cast<int>(1U << (oparg & 31));

	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;

	u32 oldval;
	int ret;
	switch (op) {
	case FUTEX_OP_SET:
		ret = futex_atomic_xchg_inatomic(false, uaddr, static_cast<u32>(oparg), &oldval);
		break;
	case FUTEX_OP_ADD:
		ret = futex_atomic_xchg_inatomic(true, uaddr, static_cast<u32>(oparg), &oldval);
		break;
	case FUTEX_OP_OR:
	case FUTEX_OP_ANDN:
	case FUTEX_OP_XOR: {
		ret = futex_read_inatomic(&oldval, uaddr);
		while (!ret) {
			u32 newval = op == FUTEX_OP_OR	   ? oldval | static_cast<u32>(oparg)
				     : op == FUTEX_OP_ANDN ? oldval & ~static_cast<u32>(oparg)
							   : oldval ^ static_cast<u32>(oparg);
			u32 cur;
			ret = futex_atomic_cmpxchg_inatomic(&cur, uaddr, oldval, newval);
			if (!ret && cur == oldval)
				break;
			oldval = cur;
		}
		break;
	}
	default:
		return -ENOSYS;
	}
	if (ret)
		return ret;

	int old = static_cast<int>(oldval);
	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return old == cmparg;
	case FUTEX_OP_CMP_NE:
		return old != cmparg;
	case FUTEX_OP_CMP_LT:
		return old < cmparg;
	case FUTEX_OP_CMP_LE:
		return old <= cmparg;
	case FUTEX_OP_CMP_GT:
		return old > cmparg;
	case FUTEX_OP_CMP_GE:
		return old >= cmparg;
	default:
		return -ENOSYS;
	}
}

// Wakes up to nr_wake waiters of key1 and, when the operation's comparison
// held (op_ret > 0), up to nr_wake2 of key2; both buckets locked. The number
// woken, or -EINVAL at the first PI waiter met.
static int wake_op_waiters_locked(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
				  union futex_key *key1, union futex_key *key2, int nr_wake, int nr_wake2,
				  int op_ret)
{
	lockdep_assert_held(&hb2->lock);
	// Every waiter's bit set has a bit: all of them match.
	int woken = wake_waiters_locked(hb1, key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
	if (woken < 0 || op_ret <= 0)
		return woken;
	const int op_woken = wake_waiters_locked(hb2, key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
	return op_woken < 0 ? op_woken : woken + op_woken;
}

static long futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			  int nr_wake2, int op)
{
	// A fault on the second word is taken outside the locks, then the
	// operation is tried again: with the same keys for a private futex,
	// with keys looked up afresh for a shared one.
	for (;;) {
		union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
		int ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, 0);
		if (unlikely(ret != 0))
			return ret;
		FutexKeyRef key1_ref(&key1);
		ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, 1);
		if (unlikely(ret != 0))
			return ret;
		FutexKeyRef key2_ref(&key2);
		struct futex_hash_bucket *hb1 = hash_futex(&key1);
		struct futex_hash_bucket *hb2 = hash_futex(&key2);

		for (;;) {
			double_lock_hb(hb1, hb2);
			int op_ret = futex_atomic_op_inuser(op, uaddr2);
			if (likely(op_ret >= 0)) {
				ret = wake_op_waiters_locked(hb1, hb2, &key1, &key2, nr_wake, nr_wake2, op_ret);
				double_unlock_hb(hb1, hb2);
				return ret;
			}
			double_unlock_hb(hb1, hb2);
			if (op_ret != -EFAULT)
				return op_ret;
			ret = fault_in_user_writeable(uaddr2);
			if (ret)
				return ret;
			if (flags & FLAGS_SHARED)
				break;
		}
	}
}

// ---------------------------------------------------------------- requeue

static void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1,
			  struct futex_hash_bucket *hb2, union futex_key *key2)
{
	if (likely(&hb1->chain != &hb2->chain)) {
		plist_del(&q->list, &hb1->chain);
		hb_waiters_dec(hb1);
		plist_add(&q->list, &hb2->chain);
		hb_waiters_inc(hb2);
		q->lock_ptr = &hb2->lock;
	}
	get_futex_key_refs(key2);
	q->key = *key2;
}

// ------------------------------------------------- priority inheritance

// Every path that may create a state fills the spare first, outside the
// bucket locks, so that creating one under them never allocates.
static int refill_pi_state_cache(void)
{
	if (likely(current->pi_state_cache))
		return 0;
	auto *pi_state = static_cast<struct futex_pi_state *>(kzalloc(sizeof(struct futex_pi_state), GFP_KERNEL));
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	atomic_set(&pi_state->refcount, 1);
	pi_state->key = FUTEX_KEY_INIT;
	current->pi_state_cache = pi_state;
	return 0;
}

static struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *pi_state = current->pi_state_cache;
	WARN_ON(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

// Drops a reference; the last one releases the rt-mutex on the owner's
// behalf. Called with the state's bucket locked.
static void free_pi_state(struct futex_pi_state *pi_state)
{
	if (!pi_state)
		return;
	if (!atomic_dec_and_test(&pi_state->refcount))
		return;
	if (pi_state->owner) {
		{
			RawSpinLockIrqSaveGuard guard(pi_state->owner->pi_lock);
			list_del_init(&pi_state->list);
		}
		rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
	}
	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		// Kept as the spare, as refill_pi_state_cache would make it.
		pi_state->owner = nullptr;
		atomic_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

// The first waiter queued for key; the bucket is locked.
static struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
	struct futex_q *q;
	plist_for_each_entry(q, &hb->chain, list) {
		if (match_futex(&q->key, key))
			return q;
	}
	return nullptr;
}

// Finds the task that owns a PI futex by the thread id in its word and
// takes a reference on it.
static struct task_struct *futex_find_get_task(pid_t pid)
{
	RcuReadGuard guard;
	struct task_struct *p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	return p;
}

// The state of the futex whose word holds uval, referenced for the caller:
// the queued waiters' one, or a new one owned by the task the word names.
// The bucket is locked.
static int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, union futex_key *key,
			   struct futex_pi_state **ps)
{
	const pid_t pid = static_cast<pid_t>(uval & FUTEX_TID_MASK);

	struct futex_q *top = futex_top_waiter(hb, key);
	if (top) {
		struct futex_pi_state *pi_state = top->pi_state;
		// A plain waiter on a word used as a PI futex.
		if (unlikely(!pi_state))
			return -EINVAL;
		WARN_ON(!atomic_read(&pi_state->refcount));
		if (uval & FUTEX_OWNER_DIED) {
			// The owner died: a state without owner goes with a
			// word without id; one whose owner still stands is
			// taken as it is when the id was cleared.
			if (!pi_state->owner) {
				if (pid)
					return -EINVAL;
			} else if (pid && pid != task_pid_vnr(pi_state->owner)) {
				return -EINVAL;
			}
		} else if (!pi_state->owner || pid != task_pid_vnr(pi_state->owner)) {
			return -EINVAL;
		}
		atomic_inc(&pi_state->refcount);
		*ps = pi_state;
		return 0;
	}

	// The first waiter: the owner's state is made here.
	if (!pid)
		return -ESRCH;
	struct task_struct *p = futex_find_get_task(pid);
	if (!p)
		return -ESRCH;
	if (!p->mm) {
		put_task_struct(p);
		return -EPERM;
	}
	int ret = 0;
	{
		// The exit sets PF_EXITING before it releases its states
		// under the same lock: a state attached here is either seen
		// by exit_pi_state_list or refused.
		RawSpinLockIrqSaveGuard guard(p->pi_lock);
		if (unlikely(p->flags & PF_EXITING)) {
			ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
		} else {
			struct futex_pi_state *pi_state = alloc_pi_state();
			rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
			pi_state->key = *key;
			WARN_ON(!list_empty(&pi_state->list));
			list_add(&pi_state->list, &p->pi_state_list);
			pi_state->owner = p;
			*ps = pi_state;
		}
	}
	put_task_struct(p);
	return ret;
}

// Takes the PI futex at uaddr for task if it is free: 1 when taken, 0 with
// the state to block on in *ps, or an error. The bucket is locked.
static int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb, union futex_key *key,
				struct futex_pi_state **ps, struct task_struct *task, int set_waiters)
{
	const u32 vpid = static_cast<u32>(task_pid_vnr(task));
	bool force_take = false;

	for (;;) {
		u32 curval;
		u32 newval = vpid | (set_waiters ? FUTEX_WAITERS : 0);
		if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, 0, newval)))
			return -EFAULT;
		if (unlikely((curval & FUTEX_TID_MASK) == vpid))
			return -EDEADLK;
		if (unlikely(!curval)) {
			// Taken. Waiters queued on a word user space left at 0
			// mean its state is corrupt already: refuse.
			return futex_top_waiter(hb, key) ? -EINVAL : 1;
		}

		// Owned: make the owner's unlock enter the kernel. A forced
		// take-over (the owner is gone) keeps the died and waiters
		// bits and puts this task's id in.
		const u32 uval = curval;
		newval = force_take ? (curval & ~FUTEX_TID_MASK) | vpid : curval | FUTEX_WAITERS;
		if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
			return -EFAULT;
		if (unlikely(curval != uval))
			continue;
		if (unlikely(force_take))
			return 1;

		int ret = lookup_pi_state(uval, hb, key, ps);
		if (ret == -ESRCH) {
			// No owner to attach to: when the word holds no id any
			// more (the owner died, or a stale waiters bit), take it
			// over; otherwise the id names nobody.
			if (get_futex_value_locked(&curval, uaddr))
				return -EFAULT;
			if (!(curval & FUTEX_TID_MASK)) {
				force_take = true;
				continue;
			}
		}
		return ret;
	}
}

// Hands the futex to the state's top waiter (or to this waiter when the
// mutex has none) and releases the mutex to it. The bucket is locked.
static int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_q *q)
{
	struct futex_pi_state *pi_state = q->pi_state;
	if (!pi_state)
		return -EINVAL;
	// Only the owner gets here (the word named it), so a state owned by
	// another task is inconsistent.
	if (pi_state->owner != current)
		return -EINVAL;

	{
		RawSpinLockGuard wait_guard(pi_state->pi_mutex.wait_lock);
		struct task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
		// The mutex has no waiter left (it timed out or was
		// interrupted) while the futex waiter is still queued.
		if (!new_owner)
			new_owner = q->task;

		u32 curval;
		const u32 newval = FUTEX_WAITERS | static_cast<u32>(task_pid_vnr(new_owner));
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
			return -EFAULT;
		if (curval != uval)
			return -EINVAL;

		{
			RawSpinLockIrqSaveGuard guard(pi_state->owner->pi_lock);
			WARN_ON(list_empty(&pi_state->list));
			list_del_init(&pi_state->list);
		}
		{
			RawSpinLockIrqSaveGuard guard(new_owner->pi_lock);
			WARN_ON(!list_empty(&pi_state->list));
			list_add(&pi_state->list, &new_owner->pi_state_list);
			pi_state->owner = new_owner;
		}
	}
	rt_mutex_unlock(&pi_state->pi_mutex);
	return 0;
}

// Releases a futex nobody waits for in the kernel. The bucket is locked.
static int unlock_futex_pi(u32 __user *uaddr, u32 uval)
{
	u32 oldval;
	if (cmpxchg_futex_value_locked(&oldval, uaddr, uval, 0))
		return -EFAULT;
	return oldval != uval ? -EAGAIN : 0;
}

// Makes newowner the owner in the word and in the state. The word is
// changed first, so that a fault can drop the bucket lock (q->lock_ptr,
// held) with the state still consistent.
static int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *newowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner = pi_state->owner;
	u32 newtid = static_cast<u32>(task_pid_vnr(newowner)) | FUTEX_WAITERS;
	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;

	for (;;) {
		u32 uval, curval;
		int ret = get_futex_value_locked(&uval, uaddr);
		while (!ret) {
			const u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
			ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
			if (!ret && curval == uval)
				break;
			uval = curval;
		}
		if (!ret)
			break;
		{
			SpinUnlockScope unlocked(*q->lock_ptr);
			ret = fault_in_user_writeable(uaddr);
		}
		// Another task fixed the owner while the lock was dropped.
		if (pi_state->owner != oldowner)
			return 0;
		if (ret)
			return ret;
	}

	if (pi_state->owner) {
		RawSpinLockIrqSaveGuard guard(pi_state->owner->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
	}
	RawSpinLockIrqSaveGuard guard(newowner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &newowner->pi_state_list);
	pi_state->owner = newowner;
	return 0;
}

// After a PI lock attempt (locked: it succeeded), makes the word and the
// state agree with the mutex: 1 if this task holds the lock, 0 if not, or
// an error. The bucket (q->lock_ptr) is locked.
static int fixup_owner(u32 __user *uaddr, struct futex_q *q, int locked)
{
	struct futex_pi_state *pi_state = q->pi_state;
	if (locked) {
		// Taken over another waiter the unlocker had named.
		if (pi_state->owner != current) {
			int ret = fixup_pi_state_owner(uaddr, q, current);
			return ret ? ret : 1;
		}
		return 1;
	}

	if (pi_state->owner == current) {
		// The futex was handed to this task while it gave up waiting
		// (time-out or signal): take the mutex if it can, or give the
		// futex to the one who has the mutex or comes next.
		if (rt_mutex_trylock(&pi_state->pi_mutex))
			return 1;
		struct task_struct *owner;
		{
			RawSpinLockGuard guard(pi_state->pi_mutex.wait_lock);
			owner = rt_mutex_owner(&pi_state->pi_mutex);
			if (!owner)
				owner = rt_mutex_next_owner(&pi_state->pi_mutex);
		}
		return fixup_pi_state_owner(uaddr, q, owner);
	}

	if (rt_mutex_owner(&pi_state->pi_mutex) == current)
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0,
		       static_cast<void *>(pi_state->pi_mutex.owner), static_cast<void *>(pi_state->owner));
	return 0;
}

// Takes a PI waiter off its bucket (q->lock_ptr, held) and drops its state.
static void unqueue_me_pi(struct futex_q *q)
{
	__unqueue_futex(q);
	BUG_ON(!q->pi_state);
	free_pi_state(q->pi_state);
	q->pi_state = nullptr;
}

// Wakes a requeue-PI waiter as the owner of the futex at key: the requeue
// took it for the waiter. Both buckets are locked.
static void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb)
{
	get_futex_key_refs(key);
	q->key = *key;
	__unqueue_futex(q);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

// Tries to take the PI futex at pifutex for the top waiter of key1: its
// thread id when taken, 0 when not (with the state to block on in *ps),
// or an error. Both buckets are locked.
static int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1,
				      struct futex_hash_bucket *hb2, union futex_key *key1,
				      union futex_key *key2, struct futex_pi_state **ps, int set_waiters)
{
	u32 curval;
	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;
	struct futex_q *top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	// A plain waiter, or one that expects another target.
	if (!match_futex(top_waiter->requeue_pi_key, key2))
		return -EINVAL;
	int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
	if (ret == 1) {
		ret = task_pid_vnr(top_waiter->task);
		requeue_pi_wake_futex(top_waiter, key2, hb2);
	}
	return ret;
}

// Where futex_requeue goes on after one of its steps.
enum class requeue_step {
	go_on,         // with both buckets locked
	retry,         // from the keys: everything was let go
	retry_private, // from the locks: the keys are still held
	unlock,        // to the end, ret set, the buckets locked
	put_keys,      // to the end, ret set, only the keys held
	released,      // to return ret: nothing is held
};

// Checks the source word against *cmpval with both buckets locked.
static requeue_step requeue_check_value(u32 __user *uaddr1, unsigned int flags, u32 cmpval,
					struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
					union futex_key *key1, union futex_key *key2, int *ret)
{
	u32 curval;
	*ret = get_futex_value_locked(&curval, uaddr1);
	if (likely(!*ret)) {
		if (curval == cmpval)
			return requeue_step::go_on;
		*ret = -EAGAIN;
		return requeue_step::unlock;
	}
	// The word faulted: read it without the locks, then start again.
	double_unlock_hb(hb1, hb2);
	hb_waiters_dec(hb2);
	*ret = get_user(curval, uaddr1);
	if (*ret)
		return requeue_step::put_keys;
	if (!(flags & FLAGS_SHARED))
		return requeue_step::retry_private;
	put_futex_key(key2);
	put_futex_key(key1);
	return requeue_step::retry;
}

// Gives the PI futex to the top waiter if it is free; else finds the state
// the others will block on. A non-zero nr_requeue forces the waiters bit,
// so the owner's unlock enters. A fault or an exiting owner lets
// everything go for a retry.
static requeue_step requeue_pi_first_waiter(u32 __user *uaddr2, int nr_requeue, struct futex_hash_bucket *hb1,
					    struct futex_hash_bucket *hb2, union futex_key *key1,
					    union futex_key *key2, struct futex_pi_state **pi_state,
					    int *task_count, int *drop_count, int *ret)
{
	*ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, key1, key2, pi_state, nr_requeue);
	if (*ret > 0) {
		WARN_ON(*pi_state);
		(*drop_count)++;
		(*task_count)++;
		*ret = lookup_pi_state(static_cast<u32>(*ret), hb2, key2, pi_state);
	}
	if (*ret == 0)
		return requeue_step::go_on;
	if (*ret != -EFAULT && *ret != -EAGAIN)
		return requeue_step::unlock;

	free_pi_state(*pi_state);
	*pi_state = nullptr;
	double_unlock_hb(hb1, hb2);
	hb_waiters_dec(hb2);
	// A waiter already woken as owner keeps its own key reference; the
	// one it held on key 1 goes now.
	while (--*drop_count >= 0)
		drop_futex_key_refs(key1);
	*drop_count = 0;
	put_futex_key(key2);
	put_futex_key(key1);
	if (*ret == -EFAULT) {
		*ret = fault_in_user_writeable(uaddr2);
		if (*ret)
			return requeue_step::released;
	} else {
		// The owner is exiting: let it finish.
		cond_resched();
	}
	return requeue_step::retry;
}

// Wakes up to nr_wake waiters of key1 and moves the rest, up to
// nr_requeue, to key2 (onto the PI state's mutex for requeue-PI). Both
// buckets are locked; returns 0 or an error.
static int requeue_waiters(int nr_wake, int nr_requeue, int requeue_pi, struct futex_hash_bucket *hb1,
			   struct futex_hash_bucket *hb2, union futex_key *key1, union futex_key *key2,
			   struct futex_pi_state *pi_state, int *task_count, int *drop_count)
{
	struct futex_q *q, *next;
	plist_for_each_entry_safe(q, next, &hb1->chain, list) {
		if (*task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&q->key, key1))
			continue;
		// Plain and requeue-PI waiters are not mixed, and no waiter on
		// the source holds a state.
		if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state)
			return -EINVAL;
		if (++*task_count <= nr_wake && !requeue_pi) {
			wake_futex(q);
			continue;
		}
		if (requeue_pi && !match_futex(q->requeue_pi_key, key2))
			return -EINVAL;
		if (requeue_pi) {
			atomic_inc(&pi_state->refcount);
			q->pi_state = pi_state;
			int ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task, 1);
			if (ret == 1) {
				// The mutex was free: the waiter owns it.
				requeue_pi_wake_futex(q, key2, hb2);
				(*drop_count)++;
				continue;
			}
			if (ret) {
				q->pi_state = nullptr;
				free_pi_state(pi_state);
				return ret;
			}
		}
		requeue_futex(q, hb1, hb2, key2);
		(*drop_count)++;
	}
	return 0;
}

static long futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			  int nr_requeue, u32 *cmpval, int requeue_pi)
{
	// Labels, not guards: each retry path lets the locks, the PI state and
	// the key references go in its own order before it starts over.
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	int drop_count = 0, task_count = 0, ret;
	struct futex_hash_bucket *hb1, *hb2;
	struct futex_pi_state *pi_state = nullptr;
	requeue_step next;

	if (requeue_pi) {
		// Requeueing onto the same futex would make a waiter wait for
		// a lock it is queued to be woken for.
		if (uaddr1 == uaddr2)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
		// Exactly one waiter may be given the PI futex directly: the
		// others block on its rt-mutex.
		if (nr_wake != 1)
			return -EINVAL;
	}

retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, 0);
	if (unlikely(ret != 0))
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? 1 : 0);
	if (unlikely(ret != 0)) {
		put_futex_key(&key1);
		return ret;
	}
	if (requeue_pi && match_futex(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}
	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);

retry_private:
	hb_waiters_inc(hb2);
	double_lock_hb(hb1, hb2);

	next = requeue_step::go_on;
	if (likely(cmpval != nullptr))
		next = requeue_check_value(uaddr1, flags, *cmpval, hb1, hb2, &key1, &key2, &ret);
	if (next == requeue_step::go_on && requeue_pi && (task_count - nr_wake < nr_requeue))
		next = requeue_pi_first_waiter(uaddr2, nr_requeue, hb1, hb2, &key1, &key2, &pi_state, &task_count,
					       &drop_count, &ret);
	switch (next) {
	case requeue_step::go_on:
		ret = requeue_waiters(nr_wake, nr_requeue, requeue_pi, hb1, hb2, &key1, &key2, pi_state,
				      &task_count, &drop_count);
		break;
	case requeue_step::retry:
		goto retry;
	case requeue_step::retry_private:
		goto retry_private;
	case requeue_step::unlock:
		break;
	case requeue_step::put_keys:
		goto out_put_keys;
	case requeue_step::released:
		return ret;
	}

	free_pi_state(pi_state);
	double_unlock_hb(hb1, hb2);
	hb_waiters_dec(hb2);
	// The references the requeued waiters held on key 1 go now, outside
	// the locks.
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);

out_put_keys:
	put_futex_key(&key2);
	put_futex_key(&key1);
	return ret ? ret : task_count;
}

// ------------------------------------------------------------------- wait

static long futex_wait_restart(struct restart_block *restart);

// Locks the bucket and checks the word: 0 with the bucket locked and the
// entry ready to queue, or an error with nothing held.
static int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
			    struct futex_hash_bucket **hb)
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, 0);
	if (unlikely(ret != 0))
		return ret;

retry_private:
	*hb = queue_lock(q);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		queue_unlock(*hb);
		ret = get_user(uval, uaddr);
		if (ret)
			goto out;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		put_futex_key(&q->key);
		goto retry;
	}
	if (uval != val) {
		queue_unlock(*hb);
		ret = -EAGAIN;
	}
out:
	if (ret)
		put_futex_key(&q->key);
	return ret;
}

static void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q,
				struct hrtimer_sleeper *timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me(q, hb);

	if (timeout) {
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
		if (!hrtimer_active(&timeout->timer))
			timeout->task = nullptr;
	}
	// A waker that took the entry between the unlock and now has woken
	// us already: do not sleep.
	// The freezer need not wait for a task asleep here: it enters the
	// freezer itself on waking, before it looks at the word again.
	if (likely(!plist_node_empty(&q->list))) {
		if (!timeout || timeout->task)
			freezable_schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static long futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
		       u32 bitset)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct futex_hash_bucket *hb;
	struct futex_q q;

	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);
	q.bitset = bitset;

	if (abs_time) {
		to = &timeout;
		hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
			     HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(to, current);
		hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
	}
	ScopeExit cancel_timeout([&] {
		if (to)
			hrtimer_cancel(&to->timer);
	});

	// Woken for no reason we know of: look at the word again.
	do {
		int ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
		if (ret)
			return ret;

		futex_wait_queue_me(hb, &q, to);

		if (!unqueue_me(&q))
			return 0;
		if (to && !to->task)
			return -ETIMEDOUT;
	} while (!signal_pending(current));

	if (!abs_time)
		return -ERESTARTSYS;
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = futex_wait_restart;
	restart->futex.uaddr = uaddr;
	restart->futex.val = val;
	restart->futex.time = static_cast<u64>(*abs_time);
	restart->futex.bitset = bitset;
	restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
	return -ERESTART_RESTARTBLOCK;
}

static long futex_wait_restart(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;
	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = static_cast<ktime_t>(restart->futex.time);
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp,
			  restart->futex.bitset);
}

// --------------------------------------------------------- PI commands

// Arms a sleeper that ends a wait at an absolute time of the given clock.
static struct hrtimer_sleeper *futex_setup_timer(struct hrtimer_sleeper *to, ktime_t *abs_time,
						 clockid_t clock, u64 slack_ns)
{
	if (!abs_time)
		return nullptr;
	hrtimer_init(&to->timer, clock, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(to, current);
	hrtimer_set_expires_range_ns(&to->timer, *abs_time, slack_ns);
	return to;
}

static long futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
	if (refill_pi_state_cache())
		return -ENOMEM;
	// A PI lock's time-out is on the real-time clock, to the nanosecond.
	struct hrtimer_sleeper timeout;
	struct hrtimer_sleeper *to = futex_setup_timer(&timeout, time, CLOCK_REALTIME, 0);

	struct futex_q q;
	futex_q_init(&q);
	struct futex_hash_bucket *hb;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, 1);
	if (unlikely(ret != 0))
		goto out;

retry_private:
	hb = queue_lock(&q);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			// Taken without waiting.
			ret = 0;
			queue_unlock(hb);
			goto out_put_key;
		case -EFAULT:
			queue_unlock(hb);
			ret = fault_in_user_writeable(uaddr);
			if (ret)
				goto out_put_key;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			put_futex_key(&q.key);
			goto retry;
		case -EAGAIN:
			// The owner is exiting: let it finish and look again.
			queue_unlock(hb);
			put_futex_key(&q.key);
			cond_resched();
			goto retry;
		default:
			queue_unlock(hb);
			goto out_put_key;
		}
	}

	// Queued with the state it found; queue_me drops the bucket lock.
	queue_me(&q, hb);
	WARN_ON(!q.pi_state);
	if (!trylock)
		ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
	else
		ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;

	{
		SpinLockGuard guard(*q.lock_ptr);
		// The owner in the word and the state follow the mutex; a
		// lock that came anyway clears a time-out or signal.
		int res = fixup_owner(uaddr, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		// Refused after all but holding the mutex: let it go.
		if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
			rt_mutex_unlock(&q.pi_state->pi_mutex);
		unqueue_me_pi(&q);
	}

out_put_key:
	put_futex_key(&q.key);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	// A signal restarts the call: nothing was taken.
	return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

// With the bucket locked: releases the futex the caller owns, handing it
// to a waiter when there is one.
static int futex_unlock_pi_locked(u32 __user *uaddr, u32 uval, u32 vpid, struct futex_hash_bucket *hb,
				  union futex_key *key)
{
	lockdep_assert_held(&hb->lock);
	// Nobody waits in the kernel and the owner did not die: release.
	if (!(uval & (FUTEX_OWNER_DIED | FUTEX_WAITERS))) {
		if (cmpxchg_futex_value_locked(&uval, uaddr, vpid, 0))
			return -EFAULT;
		if (uval == vpid)
			return 0;
	}
	struct futex_q *q = futex_top_waiter(hb, key);
	if (q)
		return wake_futex_pi(uaddr, uval, q);
	return unlock_futex_pi(uaddr, uval);
}

static long futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	const u32 vpid = static_cast<u32>(task_pid_vnr(current));
	for (;;) {
		u32 uval;
		if (get_user(uval, uaddr))
			return -EFAULT;
		// Only the owner unlocks.
		if ((uval & FUTEX_TID_MASK) != vpid)
			return -EPERM;

		union futex_key key = FUTEX_KEY_INIT;
		int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 1);
		if (unlikely(ret != 0))
			return ret;
		struct futex_hash_bucket *hb = hash_futex(&key);
		{
			SpinLockGuard guard(hb->lock);
			ret = futex_unlock_pi_locked(uaddr, uval, vpid, hb, &key);
		}
		put_futex_key(&key);
		if (ret != -EFAULT)
			return ret;
		ret = fault_in_user_writeable(uaddr);
		if (ret)
			return ret;
	}
}

// A requeue-PI waiter woken on its first futex: by a time-out or signal
// before any requeue (an error), or by the requeue (0). The bucket of the
// first futex is locked.
static int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q,
					  union futex_key *key2, struct hrtimer_sleeper *timeout)
{
	if (match_futex(&q->key, key2))
		return 0;
	// Not requeued: the entry is still on this bucket.
	WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);
	if (timeout && !timeout->task)
		return -ETIMEDOUT;
	if (signal_pending(current))
		return -ERESTARTNOINTR;
	return -EAGAIN;
}

static long futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
				  u32 bitset, u32 __user *uaddr2)
{
	if (uaddr == uaddr2)
		return -EINVAL;
	if (!bitset)
		return -EINVAL;

	struct hrtimer_sleeper timeout;
	struct hrtimer_sleeper *to = futex_setup_timer(
		&timeout, abs_time, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
		current->timer_slack_ns);
	struct rt_mutex_waiter rt_waiter;
	rt_mutex_init_waiter(&rt_waiter);
	struct rt_mutex *pi_mutex = nullptr;
	union futex_key key2 = FUTEX_KEY_INIT;
	struct futex_q q;
	futex_q_init(&q);
	struct futex_hash_bucket *hb;
	// Released last: the keys go first, newest first.
	ScopeExit cancel_timeout([&] {
		if (to)
			hrtimer_cancel(&to->timer);
	});

	int ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, 1);
	if (unlikely(ret != 0))
		return ret;
	FutexKeyRef key2_ref(&key2);

	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		return ret;
	FutexKeyRef key1_ref(&q.key);

	// The same futex reached through two mappings.
	if (match_futex(&q.key, &key2)) {
		queue_unlock(hb);
		return -EINVAL;
	}

	futex_wait_queue_me(hb, &q, to);

	{
		SpinLockGuard guard(hb->lock);
		ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
	}
	if (ret)
		return ret;

	if (!q.rt_waiter) {
		// The requeue took the futex for this task. The state it may
		// have attached names the owner the requeue saw.
		if (q.pi_state) {
			SpinLockGuard guard(*q.lock_ptr);
			if (q.pi_state->owner != current)
				ret = fixup_pi_state_owner(uaddr2, &q, current);
			// The reference the requeue took for this task.
			free_pi_state(q.pi_state);
			q.pi_state = nullptr;
		}
	} else {
		// Requeued onto the rt-mutex: finish taking it.
		WARN_ON(!q.pi_state);
		pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter, 1);

		SpinLockGuard guard(*q.lock_ptr);
		int res = fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		unqueue_me_pi(&q);
	}

	if (ret == -EFAULT) {
		// The word could not be fixed: do not keep a lock user space
		// does not know it holds.
		if (pi_mutex && rt_mutex_owner(pi_mutex) == current)
			rt_mutex_unlock(pi_mutex);
	} else if (ret == -EINTR) {
		// After the requeue the wait on the first futex is over and
		// cannot be restarted: user space looks again.
		ret = -EAGAIN;
	}
	return ret;
}

// ------------------------------------------------------------- the call

extern "C" long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2,
			 u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}
	if (cmd < 0 || cmd > FUTEX_CMP_REQUEUE_PI)
		return -ENOSYS;

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, static_cast<int>(val), val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2),
				     nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2),
				     &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2),
				     static_cast<int>(val3));
	case FUTEX_LOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3,
				     1);
	default:
		// The descriptor command is gone.
		return -ENOSYS;
	}
}

extern "C" bool futex_cmd_takes_timeout(int cmd)
{
	return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

extern "C" long futex_call(u32 __user *uaddr, int op, u32 val, const struct timespec *ts, unsigned long utime,
			   u32 __user *uaddr2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;

	if (ts) {
		if (ts->tv_sec < 0 || static_cast<unsigned long>(ts->tv_nsec) >= NSEC_PER_SEC)
			return -EINVAL;
		t = ktime_set(ts->tv_sec, static_cast<unsigned long>(ts->tv_nsec));
		// FUTEX_WAIT's time is relative; the others are absolute.
		if (cmd == FUTEX_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	// For these the argument is a count, not a pointer.
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI ||
	    cmd == FUTEX_WAKE_OP)
		val2 = static_cast<u32>(utime);

	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

extern "C" long sys_futex(u32 __user *uaddr, int op, u32 val, struct timespec __user *utime,
			  u32 __user *uaddr2, u32 val3)
{
	struct timespec ts;
	const bool timed = utime && futex_cmd_takes_timeout(op & FUTEX_CMD_MASK);
	if (timed && copy_from_user(&ts, utime, sizeof(ts)))
		return -EFAULT;
	return futex_call(uaddr, op, val, timed ? &ts : nullptr, reinterpret_cast<unsigned long>(utime), uaddr2,
			  val3);
}

// ----------------------------------------------------------- robust lists

extern "C" long sys_set_robust_list(struct robust_list_head __user *head, size_t len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

namespace {

// Reads the head another task registered (pid 0: the caller), if the
// caller may trace it.
template <typename Head>
long registered_robust_head(int pid, Head __user *task_struct::*field, Head __user **head)
{
	RcuReadGuard guard;
	struct task_struct *p = current;
	if (pid) {
		p = find_task_by_vpid(pid);
		if (!p)
			return -ESRCH;
	}
	// Read access to another task's list needs the right to trace it.
	if (!ptrace_may_access(p, PTRACE_MODE_READ))
		return -EPERM;
	*head = p->*field;
	return 0;
}

} // namespace

extern "C" long sys_get_robust_list(int pid, struct robust_list_head __user *__user *head_ptr,
				    size_t __user *len_ptr)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	struct robust_list_head __user *head;
	if (long err = registered_robust_head(pid, &task_struct::robust_list, &head))
		return err;
	if (put_user(sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr);
}

extern "C" long compat_sys_set_robust_list(struct compat_robust_list_head __user *head, compat_size_t len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->compat_robust_list = head;
	return 0;
}

extern "C" long compat_sys_get_robust_list(int pid, compat_uptr_t __user *head_ptr, compat_size_t __user *len_ptr)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	struct compat_robust_list_head __user *head;
	if (long err = registered_robust_head(pid, &task_struct::compat_robust_list, &head))
		return err;
	if (put_user(static_cast<compat_size_t>(sizeof(*head)), len_ptr))
		return -EFAULT;
	return put_user(ptr_to_compat(head), head_ptr);
}

extern "C" int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi)
{
	u32 uval, nval, mval;

retry:
	if (get_user(uval, uaddr))
		return -1;
	if ((uval & FUTEX_TID_MASK) == static_cast<u32>(task_pid_vnr(curr))) {
		// Keep the waiters bit; the owner is gone.
		mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
			if (fault_in_user_writeable(uaddr))
				return -1;
			goto retry;
		}
		if (nval != uval)
			goto retry;
		// Wake one waiter so that it finds the lock abandoned. A PI
		// futex's waiters are handled by its own exit code.
		if (!pi && (uval & FUTEX_WAITERS))
			futex_wake(uaddr, 1, 1, FUTEX_BITSET_MATCH_ANY);
	}
	return 0;
}

namespace {

// The two forms of a robust list in user memory: native links and a long
// offset, or a 32-bit program's 32-bit links and signed 32-bit offset,
// where each futex address is cut to 32 bits.
template <typename Link, typename Offset>
struct robust_layout {
	using offset = Offset;
	static constexpr unsigned long next_at = 0;
	static constexpr unsigned long offset_at = sizeof(Link);
	static constexpr unsigned long pending_at = 2 * sizeof(Link);

	// Reads one link; its low bit says the lock is a PI futex.
	static int fetch(unsigned long at, unsigned long *entry, unsigned int *pi)
	{
		Link link;
		if (get_user(link, reinterpret_cast<Link __user *>(at)))
			return -EFAULT;
		*entry = static_cast<unsigned long>(link) & ~1UL;
		*pi = static_cast<unsigned int>(link & 1);
		return 0;
	}

	static u32 __user *futex_word(unsigned long entry, Offset offset)
	{
		return reinterpret_cast<u32 __user *>(static_cast<unsigned long>(static_cast<Link>(entry + offset)));
	}
};

using native_robust_layout = robust_layout<unsigned long, long>;
using compat_robust_layout = robust_layout<compat_uptr_t, compat_long_t>;
static_assert(native_robust_layout::offset_at == __builtin_offsetof(struct robust_list_head, futex_offset));
static_assert(native_robust_layout::pending_at == __builtin_offsetof(struct robust_list_head, list_op_pending));
static_assert(compat_robust_layout::offset_at == __builtin_offsetof(struct compat_robust_list_head, futex_offset));
static_assert(compat_robust_layout::pending_at ==
	      __builtin_offsetof(struct compat_robust_list_head, list_op_pending));

// Marks each lock on the list at head as left by a dead owner; any fault
// reading the list stops the walk.
template <typename Layout>
void walk_robust_list(struct task_struct *curr, unsigned long head)
{
	unsigned long entry, next_entry, pending;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
	typename Layout::offset futex_offset;

	if (Layout::fetch(head + Layout::next_at, &entry, &pi))
		return;
	if (get_user(futex_offset, reinterpret_cast<typename Layout::offset __user *>(head + Layout::offset_at)))
		return;
	if (Layout::fetch(head + Layout::pending_at, &pending, &pip))
		return;

	while (entry != head) {
		// Read the next link before the lock may be handed on.
		const int rc = Layout::fetch(entry + Layout::next_at, &next_entry, &next_pi);
		if (entry != pending && handle_futex_death(Layout::futex_word(entry, futex_offset), curr, static_cast<int>(pi)))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		// A list too long, or circular, is cut off.
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(Layout::futex_word(pending, futex_offset), curr, static_cast<int>(pip));
}

} // namespace

extern "C" void exit_robust_list(struct task_struct *curr)
{
	if (!futex_cmpxchg_enabled || !curr->robust_list)
		return;
	walk_robust_list<native_robust_layout>(curr, reinterpret_cast<unsigned long>(curr->robust_list));
}

extern "C" void compat_exit_robust_list(struct task_struct *curr)
{
	if (!futex_cmpxchg_enabled || !curr->compat_robust_list)
		return;
	walk_robust_list<compat_robust_layout>(curr, reinterpret_cast<unsigned long>(curr->compat_robust_list));
}

extern "C" void exit_pi_state_list(struct task_struct *curr)
{
	if (!futex_cmpxchg_enabled)
		return;
	// Lock order is bucket before pi_lock: each state's key is read
	// under pi_lock, which is then dropped to take the bucket, and the
	// list is looked at again under both.
	for (;;) {
		struct futex_pi_state *pi_state;
		union futex_key key;
		{
			RawSpinLockIrqSaveGuard guard(curr->pi_lock);
			if (list_empty(&curr->pi_state_list))
				return;
			pi_state = list_first_entry(&curr->pi_state_list, struct futex_pi_state, list);
			key = pi_state->key;
		}
		struct futex_hash_bucket *hb = hash_futex(&key);
		SpinLockGuard bucket_guard(hb->lock);
		{
			RawSpinLockIrqSaveGuard guard(curr->pi_lock);
			// Changed while the lock was dropped: start again.
			if (list_empty(&curr->pi_state_list) ||
			    pi_state != list_first_entry(&curr->pi_state_list, struct futex_pi_state, list) ||
			    !match_futex(&pi_state->key, &key))
				continue;
			WARN_ON(pi_state->owner != curr);
			WARN_ON(list_empty(&pi_state->list));
			list_del_init(&pi_state->list);
			pi_state->owner = nullptr;
		}
		// The top waiter takes the mutex and, finding no owner in the
		// state, puts itself in the word with the owner-died bit.
		rt_mutex_unlock(&pi_state->pi_mutex);
	}
}

// -------------------------------------------------------------- set-up

static int __init futex_init(void)
{
	unsigned long want = 256UL * num_possible_cpus();
	unsigned long size = want <= 1 ? 1 : 1UL << fls_long(want - 1);
	unsigned int futex_shift;
	futex_queues = static_cast<struct futex_hash_bucket *>(alloc_large_system_hash(
		"futex", sizeof(struct futex_hash_bucket), size, 0, size < 256 ? HASH_SMALL : 0,
		&futex_shift, nullptr, size, size));
	futex_hashsize = 1UL << futex_shift;

	// Address 0 is never mapped: a compare-and-exchange there that
	// faults (rather than being refused) shows the operation works.
	u32 curval;
	if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
		futex_cmpxchg_enabled = 1;

	for (unsigned long i = 0; i < futex_hashsize; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	return 0;
}
device_initcall(futex_init);
