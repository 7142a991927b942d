// The fragment-queue framework: queue lookup and creation, killing and
// destroying queues, eviction under memory pressure and the periodic change
// of the hash secret. The protocol supplies key, hash, match and expiry.
//
// A queue holds one reference per holder: the hash table while hashed, the
// timer while pending, and each finder. Whoever drops the last destroys it.
#include <varno/bottom_half.h>
#include <varno/checksum.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/inet_frag.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

namespace {

// Starts the queue's expiry; the timer takes a reference when it was not
// pending already.
void arm_expiry(struct inet_frag_queue *q, unsigned long expires)
{
	if (!mod_timer(&q->timer, expires))
		atomic_inc(&q->refcnt);
}

// Inserts a new queue, or returns the matching one another processor
// inserted first (the new one is then destroyed unhashed).
struct inet_frag_queue *intern(struct netns_frags *nf, struct inet_frag_queue *qp_in, struct inet_frags *f,
			       const void *key)
{
	ReadLockGuard table(f->lock);
	// The secret may have changed since the caller hashed its key.
	const unsigned int hash = f->hashfn(qp_in);
	struct inet_frag_bucket *hb = &f->hash[hash];
	SpinLockGuard bucket(hb->chain_lock);

	struct inet_frag_queue *qp;
	hlist_for_each_entry(qp, &hb->chain, list) {
		if (qp->net == nf && f->match(qp, key)) {
			atomic_inc(&qp->refcnt);
			bucket.unlock();
			table.unlock();
			qp_in->last_in |= INET_FRAG_COMPLETE;
			inet_frag_put(qp_in, f);
			return qp;
		}
	}

	arm_expiry(qp_in, jiffies + static_cast<unsigned long>(nf->timeout));
	atomic_inc(&qp_in->refcnt); // the hash table's
	hlist_add_head(&qp_in->list, &hb->chain);
	{
		SpinLockGuard lru(nf->lru_lock);
		list_add_tail(&qp_in->lru_list, &nf->lru_list);
		nf->nqueues++;
	}
	return qp_in;
}

struct inet_frag_queue *create(struct netns_frags *nf, struct inet_frags *f, const void *key)
{
	auto *q = static_cast<struct inet_frag_queue *>(kzalloc(static_cast<size_t>(f->qsize), GFP_ATOMIC));
	if (!q)
		return nullptr;
	q->net = nf;
	f->constructor(q, key);
	add_frag_mem_limit(q, f->qsize);
	setup_timer(&q->timer, f->frag_expire, reinterpret_cast<unsigned long>(q));
	spin_lock_init(&q->lock);
	atomic_set(&q->refcnt, 1);
	INIT_LIST_HEAD(&q->lru_list);
	INIT_HLIST_NODE(&q->list);
	return intern(nf, q, f, key);
}

} // namespace

extern "C" {

void inet_frags_init(struct inet_frags *f)
{
	for (auto &hb : f->hash) {
		spin_lock_init(&hb.chain_lock);
		INIT_HLIST_HEAD(&hb.chain);
	}
	rwlock_init(&f->lock);
	setup_timer(&f->secret_timer, inet_frag_secret_rebuild, reinterpret_cast<unsigned long>(f));
	mod_timer(&f->secret_timer, jiffies + static_cast<unsigned long>(f->secret_interval));
}

void inet_frags_fini(struct inet_frags *f) { del_timer(&f->secret_timer); }

void inet_frags_init_net(struct netns_frags *nf)
{
	nf->nqueues = 0;
	percpu_counter_init(&nf->mem, 0);
	INIT_LIST_HEAD(&nf->lru_list);
	spin_lock_init(&nf->lru_lock);
}

void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f)
{
	nf->low_thresh = 0;
	{
		BottomHalvesOff bh;
		inet_frag_evictor(nf, f, true);
	}
	percpu_counter_destroy(&nf->mem);
}

void inet_frag_kill(struct inet_frag_queue *fq, struct inet_frags *f)
{
	if (del_timer(&fq->timer))
		atomic_dec(&fq->refcnt);
	if (fq->last_in & INET_FRAG_COMPLETE)
		return;
	{
		ReadLockGuard table(f->lock);
		struct inet_frag_bucket *hb = &f->hash[f->hashfn(fq)];
		SpinLockGuard bucket(hb->chain_lock);
		hlist_del(&fq->list);
	}
	{
		SpinLockGuard lru(fq->net->lru_lock);
		if (!list_empty(&fq->lru_list)) {
			list_del_init(&fq->lru_list);
			fq->net->nqueues--;
		}
	}
	atomic_dec(&fq->refcnt); // the hash table's
	fq->last_in |= INET_FRAG_COMPLETE;
}

void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work)
{
	WARN_ON(!(q->last_in & INET_FRAG_COMPLETE));
	WARN_ON(timer_pending(&q->timer));

	unsigned int sum = 0;
	for (struct sk_buff *fp = q->fragments; fp;) {
		struct sk_buff *next = fp->next;
		sum += fp->truesize;
		if (f->skb_free)
			f->skb_free(fp);
		kfree_skb(fp);
		fp = next;
	}
	const int freed = static_cast<int>(sum) + f->qsize;
	if (work)
		*work -= freed;
	sub_frag_mem_limit(q, freed);
	if (f->destructor)
		f->destructor(q);
	kfree(q);
}

int inet_frag_evictor(struct netns_frags *nf, struct inet_frags *f, bool force)
{
	if (!force && frag_mem_limit(nf) <= nf->high_thresh)
		return 0;

	int work = frag_mem_limit(nf) - nf->low_thresh;
	int evicted = 0;
	while (work > 0 || force) {
		struct inet_frag_queue *q;
		{
			SpinLockGuard lru(nf->lru_lock);
			if (list_empty(&nf->lru_list))
				break;
			q = list_first_entry(&nf->lru_list, struct inet_frag_queue, lru_list);
			atomic_inc(&q->refcnt);
			// Off the list, so that no other processor picks it too.
			list_del_init(&q->lru_list);
			nf->nqueues--;
		}
		{
			SpinLockGuard queue(q->lock);
			if (!(q->last_in & INET_FRAG_COMPLETE))
				inet_frag_kill(q, f);
		}
		if (atomic_dec_and_test(&q->refcnt))
			inet_frag_destroy(q, f, &work);
		evicted++;
	}
	return evicted;
}

struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, const void *key,
				       unsigned int hash)
{
	unsigned int depth = 0;
	{
		ReadLockGuard table(f->lock);
		struct inet_frag_bucket *hb = &f->hash[hash];
		SpinLockGuard bucket(hb->chain_lock);
		struct inet_frag_queue *q;
		hlist_for_each_entry(q, &hb->chain, list) {
			if (q->net == nf && f->match(q, key)) {
				atomic_inc(&q->refcnt);
				return q;
			}
			depth++;
		}
	}
	if (depth > INETFRAGS_MAXDEPTH)
		return static_cast<struct inet_frag_queue *>(ERR_PTR(-ENOBUFS));
	return create(nf, f, key);
}

// A bucket past its length limit: said while network warnings are on and
// the rate limit allows; the drop itself is counted by the caller.
void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix)
{
	if (PTR_ERR(q) == -ENOBUFS && net_msg_warn && net_ratelimit())
		printk(KERN_WARNING "%s%s", prefix,
		       "inet_frag_find: Fragment hash bucket list length grew over limit 128. Dropping fragment.\n");
}

struct sk_buff *inet_frag_reasm_head(struct inet_frag_queue *q, struct sk_buff *prev)
{
	struct sk_buff *head = prev->next;
	struct sk_buff *fp = skb_clone(head, GFP_ATOMIC);
	if (!fp)
		return nullptr;
	fp->next = head->next;
	if (!fp->next)
		q->fragments_tail = fp;
	prev->next = fp;
	skb_morph(head, q->fragments);
	head->next = q->fragments->next;
	consume_skb(q->fragments);
	q->fragments = head;
	return head;
}

bool inet_frag_reasm_unchain_head(struct inet_frag_queue *q, struct sk_buff *head)
{
	if (!skb_has_frag_list(head))
		return true;
	struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
	if (!clone)
		return false;
	clone->next = head->next;
	head->next = clone;
	skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
	skb_shinfo(head)->frag_list = nullptr;
	// The chain's bytes: all but the linear part and the pages.
	clone->len = clone->data_len = head->data_len - (skb_pagelen(head) - skb_headlen(head));
	head->data_len -= clone->len;
	head->len -= clone->len;
	clone->csum = 0;
	clone->ip_summed = head->ip_summed;
	add_frag_mem_limit(q, static_cast<int>(clone->truesize));
	return true;
}

void inet_frag_reasm_join(struct inet_frag_queue *q, struct sk_buff *head)
{
	unsigned int sum_truesize = head->truesize;
	for (struct sk_buff *fp = head->next; fp;) {
		struct sk_buff *next = fp->next;
		sum_truesize += fp->truesize;
		if (head->ip_summed != fp->ip_summed)
			head->ip_summed = CHECKSUM_NONE;
		else if (head->ip_summed == CHECKSUM_COMPLETE)
			head->csum = csum_add(head->csum, fp->csum);
		bool headstolen;
		int delta;
		if (skb_try_coalesce(head, fp, &headstolen, &delta)) {
			kfree_skb_partial(fp, headstolen);
		} else {
			// Once the head has a chain nothing more coalesces into it,
			// so the rest stays linked behind this one.
			if (!skb_shinfo(head)->frag_list)
				skb_shinfo(head)->frag_list = fp;
			head->data_len += fp->len;
			head->len += fp->len;
			head->truesize += fp->truesize;
		}
		fp = next;
	}
	sub_frag_mem_limit(q, static_cast<int>(sum_truesize));
	head->next = nullptr;
}

void inet_frag_secret_rebuild(unsigned long data)
{
	auto *f = reinterpret_cast<struct inet_frags *>(data);
	const unsigned long now = jiffies;
	{
		WriteLockGuard table(f->lock);
		get_random_bytes(&f->rnd, sizeof(f->rnd));
		for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
			struct inet_frag_bucket *hb = &f->hash[i];
			struct inet_frag_queue *q;
			struct hlist_node *n;
			hlist_for_each_entry_safe(q, n, &hb->chain, list) {
				const unsigned int hval = f->hashfn(q);
				if (hval != i) {
					hlist_del(&q->list);
					// Bucket locks are not needed under the writer.
					hlist_add_head(&q->list, &f->hash[hval].chain);
				}
			}
		}
	}
	mod_timer(&f->secret_timer, now + static_cast<unsigned long>(f->secret_interval));
}

}

extern "C" int inet_frags_init_net_sysctl(struct net *net, struct netns_frags *nf, struct ctl_table *tmpl,
					  size_t tmpl_size, const char *path, struct ctl_table_header **hdr)
{
	inet_frags_init_net(nf);
	struct ctl_table *table = tmpl;
	if (!net_eq(net, &init_net)) {
		table = static_cast<struct ctl_table *>(kmemdup(tmpl, tmpl_size, GFP_KERNEL));
		if (!table) {
			percpu_counter_destroy(&nf->mem);
			return -ENOMEM;
		}
		if (net->user_ns != &init_user_ns)
			table[0].procname = nullptr;
	}
	table[0].data = &nf->high_thresh;
	table[1].data = &nf->low_thresh;
	table[2].data = &nf->timeout;
	*hdr = register_net_sysctl(net, path, table);
	if (!*hdr) {
		if (table != tmpl)
			kfree(table);
		percpu_counter_destroy(&nf->mem);
		return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL(inet_frags_init_net_sysctl);

extern "C" void inet_frags_exit_net_sysctl(struct netns_frags *nf, struct inet_frags *f, const struct ctl_table *tmpl,
					   struct ctl_table_header **hdr)
{
	if (*hdr) {
		struct ctl_table *table = (*hdr)->ctl_table_arg;
		unregister_net_sysctl_table(*hdr);
		*hdr = nullptr;
		if (table != tmpl)
			kfree(table);
	}
	inet_frags_exit_net(nf, f);
}
EXPORT_SYMBOL(inet_frags_exit_net_sysctl);
