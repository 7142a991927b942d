// The segments of a processor's callback list and the grace-period numbers
// they wait for.
//
// The list is one singly linked list cut by nxttail[] into done, wait,
// next-ready and next. nxtcompleted[i] is the grace period segment i waits
// for; later segments never wait for an earlier one. Assigning a number
// (acceleration) and moving segments whose number has completed into done
// (advancing) happen under the processor's leaf lock; the bookkeeping of a
// future grace period needed takes the root lock too, always after the
// leaf's.
#include <varno/compiler.h>

#include "tree.h"

extern "C" void rcu_init_cblist(struct rcu_data *rdp)
{
	rdp->nxtlist = nullptr;
	for (int i = 0; i < RCU_NEXT_SIZE; i++)
		rdp->nxttail[i] = &rdp->nxtlist;
}

// The number a callback queued now must wait for: with no grace period in
// progress at the root the next one will do; otherwise the current one may
// have started before the callback and only the one after it counts.
extern "C" unsigned long rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
	if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
		return rnp->completed + 1;
	return rnp->completed + 2;
}

namespace {

// The root has no grace period in progress: start one if the thread
// exists and someone needs it. Root locked.
bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_data *rdp)
{
	if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
		return false;
	WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
	return true;
}

// Records that grace period c (computed for rnp) is needed, at rnp and, if
// rnp is idle, at the root, where it may start one. rnp locked.
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp)
{
	struct rcu_state *rsp = rdp->rsp;
	struct rcu_node *root = rcu_get_root(rsp);
	unsigned long c = rcu_cbs_completed(rsp, rnp);
	bool ret = false;

	if (rnp->need_future_gp[c & 1])
		return false;
	// A grace period in progress at this node will be followed by a check
	// of need_future_gp at its cleanup.
	if (rnp->gpnum != rnp->completed || READ_ONCE(rnp->gpnum) != READ_ONCE(rnp->completed)) {
		rnp->need_future_gp[c & 1]++;
		return false;
	}

	// The caller holds rnp's lock; the root's is taken unless rnp is it.
	RawSpinLockGuard root_guard(root->lock, defer_lock);
	if (rnp != root)
		root_guard.relock();
	// The root may be further along: the number it gives may be earlier.
	c = rcu_cbs_completed(rsp, root);
	for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
		if (ULONG_CMP_LT(c, rdp->nxtcompleted[i]))
			rdp->nxtcompleted[i] = c;
	if (!root->need_future_gp[c & 1]) {
		root->need_future_gp[c & 1]++;
		if (root->gpnum == root->completed)
			ret = rcu_start_gp_advanced(rsp, rdp);
	}
	return ret;
}

} // namespace

extern "C" bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
	if (rcu_gp_in_progress(rsp))
		return false;
	struct rcu_node *root = rcu_get_root(rsp);
	if (READ_ONCE(root->need_future_gp[(READ_ONCE(root->completed) + 1) & 1]))
		return true;
	if (!rcu_cblist_enabled(rdp))
		return false;
	if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
		return true; // callbacks not yet assigned a grace period
	for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
		if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
		    ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
			return true;
	return false;
}

// Gives the callbacks with no number the earliest grace period that covers
// them, merging them into a waiting segment with that number when there is
// one. Returns whether the grace-period thread must be woken.
extern "C" bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_cblist_enabled(rdp) || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;

	unsigned long c = rcu_cbs_completed(rsp, rnp);
	// The last waiting segment that waits for an earlier number than c
	// stays; everything after it joins the target.
	int i;
	for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
		if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c))
			break;
	if (++i >= RCU_NEXT_TAIL)
		return false;
	for (; i <= RCU_NEXT_TAIL; i++) {
		rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
		rdp->nxtcompleted[i] = c;
	}
	return rcu_start_future_gp(rnp, rdp);
}

// Moves the segments whose grace period rnp has seen complete into done,
// closes the gaps, then accelerates what remains.
extern "C" bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_cblist_enabled(rdp) || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;

	int i, j;
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i]))
			break;
		rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
	}
	for (j = RCU_WAIT_TAIL; j < i; j++)
		rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
	for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
			break;
		rdp->nxttail[j] = rdp->nxttail[i];
		rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
	}
	return rcu_accelerate_cbs(rsp, rnp, rdp);
}
