// The physical-to-machine map of a paravirtual guest as a tree, apart from
// where its pages come from: entry values, index arithmetic, lookups,
// stores, the shared missing and identity pages, the frame list published
// to the hypervisor, run-time and boot-time splitting and the identity
// ranges.
//
// The tree is three levels of 4096-byte pages of 512 eight-byte entries.
// Ranges without frames share `p2m_missing` (a leaf of all ones) and
// `p2m_mid_missing` (a middle page of pointers to it); 1:1 ranges share
// `p2m_identity` and `p2m_mid_identity`. A shared page is never written
// through a lookup path: a store that needs a private page reports false,
// and the caller allocates one.
//
// Everything that touches memory outside the tree comes through an
// environment `Env` (a template parameter) with:
//   void *early_page();                 boot: a page from the break area, never null
//   void *alloc_page();                 run time: a page, or null
//   void free_page(void *page);
//   void relax();                       let a racing installer finish
//   unsigned long frame_of(const void *page);   the machine frame of a page
//   [[noreturn]] void fatal(const char *what);
//   void warn(const char *fmt, ...);   a message at warning level
//   void debug(const char *fmt, ...);  a message at debug level
// so that the kernel runs its live tree (arch/x86/xen/p2m.cpp) and tests
// run trees of their own with the same code.
#pragma once

#include <varno/types.h>
#include <varno/xen/page.h>

namespace p2m_rules {

inline constexpr unsigned long P2M_PER_PAGE = 512;
inline constexpr unsigned long P2M_MID_PER_PAGE = 512;
inline constexpr unsigned long P2M_TOP_PER_PAGE = 512;
// Frames one middle page covers, and the whole tree.
inline constexpr unsigned long P2M_MID_SPAN = P2M_PER_PAGE * P2M_MID_PER_PAGE;
static_assert(P2M_TOP_PER_PAGE * P2M_MID_SPAN == MAX_P2M_PFN && P2M_MID_SPAN == 262144);
// The most frames a guest's map covers: 500 GiB in 4 KiB pages.
inline constexpr unsigned long MAX_DOMAIN_PAGES = 131072000;

// Entry values: INVALID_P2M_ENTRY, FOREIGN_FRAME and IDENTITY_FRAME of
// varno/xen/page.h.
constexpr bool is_identity_value(unsigned long v) { return v != INVALID_P2M_ENTRY && (v & IDENTITY_FRAME_BIT); }
constexpr bool is_foreign_value(unsigned long v) { return v != INVALID_P2M_ENTRY && (v & FOREIGN_FRAME_BIT); }
// A found entry as a machine frame: the marks taken off, no frame kept.
constexpr unsigned long entry_to_mfn(unsigned long v)
{
	return v == INVALID_P2M_ENTRY ? v : v & ~(FOREIGN_FRAME_BIT | IDENTITY_FRAME_BIT);
}

constexpr unsigned long p2m_top_index(unsigned long pfn) { return pfn / P2M_MID_SPAN; }
constexpr unsigned long p2m_mid_index(unsigned long pfn) { return (pfn / P2M_PER_PAGE) % P2M_MID_PER_PAGE; }
constexpr unsigned long p2m_index(unsigned long pfn) { return pfn % P2M_PER_PAGE; }

// The override table: 1024 buckets chosen by the top ten bits of a
// multiplicative hash of the machine frame.
inline constexpr unsigned int M2P_OVERRIDE_HASH_SHIFT = 10;
inline constexpr unsigned int M2P_OVERRIDE_HASH = 1u << M2P_OVERRIDE_HASH_SHIFT;
constexpr unsigned int m2p_override_bucket(unsigned long mfn)
{
	return static_cast<unsigned int>((mfn * 0x9e37fffffffc0001ul) >> (64 - M2P_OVERRIDE_HASH_SHIFT));
}

// The tree and its frame list. Fields are read without a lock; run-time
// installs are compare-and-exchanges on a slot.
struct p2m_tree {
	unsigned long ***p2m_top;
	unsigned long *p2m_missing;
	unsigned long *p2m_identity;
	unsigned long **p2m_mid_missing;
	unsigned long **p2m_mid_identity;
	// The frame list (absent until it is built).
	unsigned long *p2m_top_mfn;
	unsigned long **p2m_top_mfn_p;
	unsigned long *p2m_mid_missing_mfn;
	unsigned long *p2m_mid_identity_mfn;
	unsigned long xen_max_p2m_pfn;
};

template <typename T> T load(T *slot) { return __atomic_load_n(slot, __ATOMIC_RELAXED); }
template <typename T> void store(T *slot, T v) { __atomic_store_n(slot, v, __ATOMIC_RELEASE); }
// The slot's old value; the exchange happened when it equals `expected`.
template <typename T> T cmpxchg(T *slot, T expected, T desired)
{
	__atomic_compare_exchange_n(slot, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return expected;
}

inline void p2m_init(unsigned long *leaf)
{
	for (unsigned long i = 0; i < P2M_PER_PAGE; i++)
		leaf[i] = INVALID_P2M_ENTRY;
}
// A leaf of the identity values of the 512 frames from `first`.
inline void p2m_init_identity(unsigned long *leaf, unsigned long first)
{
	for (unsigned long i = 0; i < P2M_PER_PAGE; i++)
		leaf[i] = IDENTITY_FRAME(first + i);
}
inline void p2m_mid_init(unsigned long **mid, unsigned long *leaf)
{
	for (unsigned long i = 0; i < P2M_MID_PER_PAGE; i++)
		mid[i] = leaf;
}
inline void p2m_top_init(unsigned long ***top, unsigned long **mid)
{
	for (unsigned long i = 0; i < P2M_TOP_PER_PAGE; i++)
		top[i] = mid;
}
template <typename Env> void p2m_mid_mfn_init(Env &env, unsigned long *mid, const unsigned long *leaf)
{
	const unsigned long mfn = env.frame_of(leaf);
	for (unsigned long i = 0; i < P2M_MID_PER_PAGE; i++)
		mid[i] = mfn;
}

// The entry of pfn: the identity value beyond the tree and in shared
// identity leaves, otherwise the leaf's entry.
inline unsigned long p2m_lookup(const p2m_tree &t, unsigned long pfn)
{
	if (pfn >= MAX_P2M_PFN)
		return IDENTITY_FRAME(pfn);
	unsigned long **mid = load(&t.p2m_top[p2m_top_index(pfn)]);
	unsigned long *leaf = load(&mid[p2m_mid_index(pfn)]);
	if (leaf == t.p2m_identity)
		return IDENTITY_FRAME(pfn);
	return load(&leaf[p2m_index(pfn)]);
}

// Stores `mfn` as the entry of pfn where no page must be allocated; false
// when the leaf is a shared page that cannot hold the value. Identity
// values turn shared missing pages into shared identity pages.
template <typename Env> bool set_entry(const p2m_tree &t, Env &env, unsigned long pfn, unsigned long mfn)
{
	if (pfn >= MAX_P2M_PFN) {
		if (mfn != INVALID_P2M_ENTRY)
			env.fatal("p2m: frame beyond the tree");
		return true;
	}
	unsigned long ***top_slot = &t.p2m_top[p2m_top_index(pfn)];
	if (is_identity_value(mfn)) {
		unsigned long **mid = load(top_slot);
		if (mid == t.p2m_mid_identity)
			return true;
		if (mid == t.p2m_mid_missing) {
			if (cmpxchg(top_slot, t.p2m_mid_missing, t.p2m_mid_identity) != t.p2m_mid_missing)
				env.warn("p2m: middle page of %lx changed under an identity store\n", pfn);
			return true;
		}
		unsigned long **mid_slot = &mid[p2m_mid_index(pfn)];
		unsigned long *leaf = load(mid_slot);
		if (leaf == t.p2m_identity)
			return true;
		if (leaf == t.p2m_missing) {
			if (cmpxchg(mid_slot, t.p2m_missing, t.p2m_identity) != t.p2m_missing)
				env.warn("p2m: leaf of %lx changed under an identity store\n", pfn);
			return true;
		}
	}
	unsigned long *leaf = load(&load(top_slot)[p2m_mid_index(pfn)]);
	// A shared leaf is never written: no frame in a missing leaf needs no
	// store; anything else needs a private leaf first.
	if (leaf == t.p2m_missing)
		return mfn == INVALID_P2M_ENTRY;
	if (leaf == t.p2m_identity)
		return false;
	store(&leaf[p2m_index(pfn)], mfn);
	return true;
}

// How long a loser of a frame-list install waits for the winner's pointer.
inline constexpr unsigned long MAX_INSTALL_SPINS = 1ul << 24;

// Run time: gives pfn's range private middle, frame-list and leaf pages,
// each installed by compare-and-exchange (a loser frees its page). False
// when a page could not be had.
template <typename Env> bool alloc_p2m(p2m_tree &t, Env &env, unsigned long pfn)
{
	const unsigned long topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
	unsigned long ***top_slot = &t.p2m_top[topidx];
	unsigned long **mid = load(top_slot);
	if (mid == t.p2m_mid_missing || mid == t.p2m_mid_identity) {
		auto *fresh = static_cast<unsigned long **>(env.alloc_page());
		if (!fresh)
			return false;
		p2m_mid_init(fresh, mid == t.p2m_mid_identity ? t.p2m_identity : t.p2m_missing);
		if (cmpxchg(top_slot, mid, fresh) != mid)
			env.free_page(fresh);
		mid = load(top_slot);
	}

	unsigned long *mid_mfn = nullptr;
	if (t.p2m_top_mfn_p) {
		unsigned long *top_mfn_slot = &t.p2m_top_mfn[topidx];
		unsigned long **top_mfn_p_slot = &t.p2m_top_mfn_p[topidx];
		mid_mfn = load(top_mfn_p_slot);
		if (mid_mfn == t.p2m_mid_missing_mfn || mid_mfn == t.p2m_mid_identity_mfn) {
			unsigned long *shared_page = mid_mfn;
			auto *fresh = static_cast<unsigned long *>(env.alloc_page());
			if (!fresh)
				return false;
			p2m_mid_mfn_init(env, fresh, mid_mfn == t.p2m_mid_identity_mfn ? t.p2m_identity : t.p2m_missing);
			const unsigned long shared = env.frame_of(shared_page);
			if (cmpxchg(top_mfn_slot, shared, env.frame_of(fresh)) == shared) {
				store(top_mfn_p_slot, fresh);
			} else {
				env.free_page(fresh);
				// The winner stores its pointer right after its exchange;
				// a pointer that never comes is a frame list out of step.
				for (unsigned long spins = 0; load(top_mfn_p_slot) == shared_page; spins++) {
					if (spins == MAX_INSTALL_SPINS)
						env.fatal("p2m: frame list out of step with its pointers");
					env.relax();
				}
			}
			mid_mfn = load(top_mfn_p_slot);
		}
		if (env.frame_of(mid_mfn) != load(top_mfn_slot))
			env.fatal("p2m: frame list out of step with its pointers");
	}

	unsigned long **mid_slot = &mid[mididx];
	unsigned long *orig = load(mid_slot);
	if (orig == t.p2m_identity || orig == t.p2m_missing) {
		auto *leaf = static_cast<unsigned long *>(env.alloc_page());
		if (!leaf)
			return false;
		// An identity range keeps its other frames 1:1.
		if (orig == t.p2m_identity)
			p2m_init_identity(leaf, pfn - p2m_index(pfn));
		else
			p2m_init(leaf);
		if (cmpxchg(mid_slot, orig, leaf) != orig)
			env.free_page(leaf);
		else if (mid_mfn)
			store(&mid_mfn[mididx], env.frame_of(leaf));
	}
	return true;
}

// The run-time store: allocates what is missing and stores once more.
template <typename Env> bool p2m_set(p2m_tree &t, Env &env, unsigned long pfn, unsigned long mfn)
{
	if (set_entry(t, env, pfn, mfn))
		return true;
	if (!alloc_p2m(t, env, pfn))
		return false;
	return set_entry(t, env, pfn, mfn);
}

// Boot: builds the tree over the builder's pfn-indexed list of machine
// frames. Its leaves are 512-entry stretches of the list itself; the list
// must hold whole stretches (the builder hands it out in pages).
template <typename Env> void build_tree(p2m_tree &t, Env &env, unsigned long *mfn_list, unsigned long nr_pages)
{
	t.xen_max_p2m_pfn = nr_pages < MAX_DOMAIN_PAGES ? nr_pages : MAX_DOMAIN_PAGES;
	t.p2m_missing = static_cast<unsigned long *>(env.early_page());
	p2m_init(t.p2m_missing);
	t.p2m_identity = static_cast<unsigned long *>(env.early_page());
	p2m_init(t.p2m_identity);
	t.p2m_mid_missing = static_cast<unsigned long **>(env.early_page());
	p2m_mid_init(t.p2m_mid_missing, t.p2m_missing);
	t.p2m_mid_identity = static_cast<unsigned long **>(env.early_page());
	p2m_mid_init(t.p2m_mid_identity, t.p2m_identity);
	t.p2m_top = static_cast<unsigned long ***>(env.early_page());
	p2m_top_init(t.p2m_top, t.p2m_mid_missing);

	for (unsigned long pfn = 0; pfn < t.xen_max_p2m_pfn; pfn += P2M_PER_PAGE) {
		const unsigned long topidx = p2m_top_index(pfn);
		if (t.p2m_top[topidx] == t.p2m_mid_missing) {
			auto *mid = static_cast<unsigned long **>(env.early_page());
			p2m_mid_init(mid, t.p2m_missing);
			t.p2m_top[topidx] = mid;
		}
		// The tail of the last stretch beyond the page count holds no frames.
		if (t.xen_max_p2m_pfn - pfn < P2M_PER_PAGE)
			for (unsigned long i = t.xen_max_p2m_pfn; i < pfn + P2M_PER_PAGE; i++)
				mfn_list[i] = INVALID_P2M_ENTRY;
		t.p2m_top[topidx][p2m_mid_index(pfn)] = &mfn_list[pfn];
	}
}

// Boot, and again after a resume: the frame list, the same tree in machine
// frame numbers, for the hypervisor and its save and restore tools.
template <typename Env> void build_mfn_list_list(p2m_tree &t, Env &env)
{
	if (!t.p2m_mid_missing_mfn) {
		t.p2m_mid_missing_mfn = static_cast<unsigned long *>(env.early_page());
		p2m_mid_mfn_init(env, t.p2m_mid_missing_mfn, t.p2m_missing);
		t.p2m_mid_identity_mfn = static_cast<unsigned long *>(env.early_page());
		p2m_mid_mfn_init(env, t.p2m_mid_identity_mfn, t.p2m_identity);
		t.p2m_top_mfn_p = static_cast<unsigned long **>(env.early_page());
		for (unsigned long i = 0; i < P2M_TOP_PER_PAGE; i++)
			t.p2m_top_mfn_p[i] = t.p2m_mid_missing_mfn;
		t.p2m_top_mfn = static_cast<unsigned long *>(env.early_page());
		const unsigned long shared = env.frame_of(t.p2m_mid_missing_mfn);
		for (unsigned long i = 0; i < P2M_TOP_PER_PAGE; i++)
			t.p2m_top_mfn[i] = shared;
	} else {
		// The frames of the shared pages may have changed across a resume.
		p2m_mid_mfn_init(env, t.p2m_mid_missing_mfn, t.p2m_missing);
		p2m_mid_mfn_init(env, t.p2m_mid_identity_mfn, t.p2m_identity);
	}

	for (unsigned long pfn = 0; pfn < t.xen_max_p2m_pfn; pfn += P2M_PER_PAGE) {
		const unsigned long topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
		if (t.p2m_top[topidx] == t.p2m_mid_missing) {
			if (mididx != 0 || t.p2m_top_mfn_p[topidx] != t.p2m_mid_missing_mfn)
				env.fatal("p2m: missing middle page with a private frame list");
			t.p2m_top_mfn[topidx] = env.frame_of(t.p2m_mid_missing_mfn);
			pfn += P2M_MID_SPAN - P2M_PER_PAGE;
			continue;
		}
		if (t.p2m_top_mfn_p[topidx] == t.p2m_mid_missing_mfn) {
			auto *mid_mfn = static_cast<unsigned long *>(env.early_page());
			p2m_mid_mfn_init(env, mid_mfn, t.p2m_missing);
			t.p2m_top_mfn_p[topidx] = mid_mfn;
		}
		t.p2m_top_mfn[topidx] = env.frame_of(t.p2m_top_mfn_p[topidx]);
		t.p2m_top_mfn_p[topidx][mididx] = env.frame_of(t.p2m_top[topidx][mididx]);
	}
}

// Boot splitting: a private middle page (and frame-list page) for pfn.
template <typename Env> bool early_alloc_p2m_middle(p2m_tree &t, Env &env, unsigned long pfn)
{
	const unsigned long topidx = p2m_top_index(pfn);
	if (t.p2m_top[topidx] == t.p2m_mid_missing) {
		if (t.p2m_top_mfn_p && t.p2m_top_mfn_p[topidx] != t.p2m_mid_missing_mfn)
			env.fatal("p2m: missing middle page with a private frame list");
		auto *mid = static_cast<unsigned long **>(env.early_page());
		p2m_mid_init(mid, t.p2m_missing);
		t.p2m_top[topidx] = mid;
	}
	if (t.p2m_top_mfn_p && t.p2m_top_mfn_p[topidx] == t.p2m_mid_missing_mfn) {
		auto *mid_mfn = static_cast<unsigned long *>(env.early_page());
		p2m_mid_mfn_init(env, mid_mfn, t.p2m_missing);
		t.p2m_top_mfn_p[topidx] = mid_mfn;
		t.p2m_top_mfn[topidx] = env.frame_of(mid_mfn);
	}
	return true;
}

// Boot splitting: a private leaf for pfn where its slot is the missing leaf.
template <typename Env> bool early_alloc_p2m(p2m_tree &t, Env &env, unsigned long pfn)
{
	const unsigned long topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
	unsigned long **mid = t.p2m_top[topidx];
	if (mid == t.p2m_mid_missing || mid == t.p2m_mid_identity)
		return false;
	if (mid[mididx] == t.p2m_identity)
		env.warn("P2M[%d][%d] == IDENTITY, should be MISSING (or alloced)!\n", static_cast<int>(topidx),
			 static_cast<int>(mididx));
	if (mid[mididx] != t.p2m_missing)
		return false;
	auto *leaf = static_cast<unsigned long *>(env.early_page());
	p2m_init(leaf);
	mid[mididx] = leaf;
	if (t.p2m_top_mfn_p) {
		unsigned long *mid_mfn = t.p2m_top_mfn_p[topidx];
		if (mid_mfn[mididx] != env.frame_of(t.p2m_missing))
			env.warn("P2M_TOP_P[%d][%d] != MFN of p2m_missing!\n", static_cast<int>(topidx),
				 static_cast<int>(mididx));
		mid_mfn[mididx] = env.frame_of(leaf);
	}
	return true;
}

template <typename Env> void early_split_p2m(p2m_tree &t, Env &env, unsigned long pfn)
{
	if (pfn >= MAX_P2M_PFN || pfn % P2M_MID_SPAN == 0)
		return;
	early_alloc_p2m_middle(t, env, pfn);
	if (pfn % P2M_PER_PAGE)
		early_alloc_p2m(t, env, pfn);
}

// Whether every entry of a leaf is no frame, or every entry the identity
// value of its own frame.
enum class leaf_kind : u8 { other, missing, identity };
inline leaf_kind classify_leaf(const unsigned long *leaf, unsigned long first)
{
	bool all_missing = true, all_identity = true;
	for (unsigned long i = 0; i < P2M_PER_PAGE && (all_missing || all_identity); i++) {
		all_missing = all_missing && leaf[i] == INVALID_P2M_ENTRY;
		all_identity = all_identity && leaf[i] == IDENTITY_FRAME(first + i);
	}
	return all_missing ? leaf_kind::missing : all_identity ? leaf_kind::identity : leaf_kind::other;
}

// Boot: instead of a fresh page, reuse a private leaf that holds nothing
// but missing or identity entries (such leaves appear when memory set-up
// releases ranges) as the leaf of set_pfn, which must start a leaf.
template <typename Env> bool early_can_reuse_p2m_middle(p2m_tree &t, Env &env, unsigned long set_pfn)
{
	if (set_pfn % P2M_PER_PAGE || set_pfn >= MAX_P2M_PFN)
		return false;
	unsigned long *found = nullptr;
	for (unsigned long pfn = 0; pfn < MAX_DOMAIN_PAGES && !found; pfn += P2M_PER_PAGE) {
		const unsigned long topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
		unsigned long **mid = t.p2m_top[topidx];
		if (mid == t.p2m_mid_missing || mid == t.p2m_mid_identity) {
			pfn += P2M_MID_SPAN - P2M_PER_PAGE;
			continue;
		}
		unsigned long *leaf = mid[mididx];
		if (leaf == t.p2m_missing || leaf == t.p2m_identity)
			continue;
		const leaf_kind kind = classify_leaf(leaf, pfn);
		if (kind == leaf_kind::other)
			continue;
		mid[mididx] = kind == leaf_kind::identity ? t.p2m_identity : t.p2m_missing;
		if (t.p2m_top_mfn_p)
			t.p2m_top_mfn_p[topidx][mididx] = env.frame_of(t.p2m_missing);
		found = leaf;
	}
	if (!found)
		return false;

	const unsigned long topidx = p2m_top_index(set_pfn), mididx = p2m_mid_index(set_pfn);
	if (t.p2m_top[topidx] == t.p2m_mid_missing) {
		env.warn("p2m: middle page of %lx still missing\n", set_pfn);
		early_alloc_p2m_middle(t, env, set_pfn);
	}
	if (t.p2m_top[topidx][mididx] != t.p2m_missing) {
		env.warn("p2m: leaf of %lx is not missing\n", set_pfn);
		return false;
	}
	p2m_init(found);
	t.p2m_top[topidx][mididx] = found;
	if (t.p2m_top_mfn_p)
		t.p2m_top_mfn_p[topidx][mididx] = env.frame_of(found);
	return true;
}

// The boot-time store: pages from the break area.
template <typename Env> bool p2m_early_set(p2m_tree &t, Env &env, unsigned long pfn, unsigned long mfn)
{
	if (set_entry(t, env, pfn, mfn))
		return true;
	if (!early_alloc_p2m_middle(t, env, pfn))
		return false;
	if (early_can_reuse_p2m_middle(t, env, pfn))
		return set_entry(t, env, pfn, mfn);
	if (!early_alloc_p2m(t, env, pfn))
		return false;
	return set_entry(t, env, pfn, mfn);
}

constexpr unsigned long round_up_to(unsigned long v, unsigned long step) { return (v / step + 1) * step; }

// Boot: makes [pfn_s, pfn_e) 1:1; the number of frames made so. Whole
// leaves and middle pages become the shared identity pages.
template <typename Env> unsigned long p2m_set_identity_range(p2m_tree &t, Env &env, unsigned long pfn_s, unsigned long pfn_e)
{
	if (pfn_s >= MAX_P2M_PFN || pfn_s > pfn_e)
		return 0;
	if (pfn_e > MAX_P2M_PFN)
		pfn_e = MAX_P2M_PFN;
	early_split_p2m(t, env, pfn_s);
	early_split_p2m(t, env, pfn_e);

	unsigned long pfn = pfn_s;
	while (pfn < pfn_e) {
		if (!set_entry(t, env, pfn, IDENTITY_FRAME(pfn)))
			break;
		unsigned long **mid = t.p2m_top[p2m_top_index(pfn)];
		if (mid == t.p2m_mid_identity)
			pfn = round_up_to(pfn, P2M_MID_SPAN);
		else if (mid[p2m_mid_index(pfn)] == t.p2m_identity)
			pfn = round_up_to(pfn, P2M_PER_PAGE);
		else
			pfn++;
	}
	if (pfn > pfn_e)
		pfn = pfn_e;
	if (pfn == pfn_e)
		env.debug("1-1 mapping on %lx->%lx\n", pfn_s, pfn_e);
	else
		env.warn("Identity mapping failed. We are %ld short of 1-1 mappings!\n", static_cast<long>(pfn_e - pfn));
	return pfn - pfn_s;
}

} // namespace p2m_rules
