// The merged source filter of a device's group membership, which IGMPv3
// and MLDv2 keep alike, written once over a family's traits: the sources
// the sockets' filters name with their counts by mode, the tomb of sources
// that left and are still to be reported, the marks a group-and-source
// query leaves, and the group records of the reports that carry them.
// Called with the membership's lock held.
//
// A family's traits F give:
//   Group, Source, Addr  the membership, a source of it, a source address
//   sources(g), tomb(g), sfcount(g), sfmode(g)
//   holds(psf, addr), set_addr(psf, addr)
//   change_qrv(g)        how often a source that came or left is reported
//   count_event(g)       a source's count by one mode went from or to 0
//   reports_deletion(g), deletion_qrv(g): whether and how often a source
//                        that no filter names any more is reported
//   start_change_reports(g): the membership's mode changed, to be reported
//                        as often as the device's robustness says
//   clear_gsquery(g)     the pending group-and-source query is answered
#pragma once

#include <uapi/varno/igmp.h>
#include <uapi/varno/in.h>
#include <varno/errno.h>
#include <varno/igmp_rules.h>
#include <varno/skbuff.h>
#include <varno/slab.h>

enum class mc_filter_change { none, mode, sources };

// The link of the list at *pp that points at the source of address src,
// or the list's closing null link when no source of it holds src.
template <typename F>
typename F::Source **mc_source_link(typename F::Source **pp, const typename F::Addr &src)
{
	while (*pp && !F::holds(*pp, src))
		pp = &(*pp)->sf_next;
	return pp;
}

// Whether the source is in the merged filter: blocked while exclude-mode
// users remain (every one of them excludes it and nobody includes it),
// else received when some user includes it.
template <typename F>
bool mc_source_in(const typename F::Group *pmc, const typename F::Source *psf)
{
	if (F::sfcount(pmc)[MCAST_EXCLUDE])
		return F::sfcount(pmc)[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
	return psf->sf_count[MCAST_INCLUDE] != 0;
}

template <typename F>
void mc_sf_markstate(typename F::Group *pmc)
{
	for (typename F::Source *psf = F::sources(pmc); psf; psf = psf->sf_next)
		psf->sf_oldin = mc_source_in<F>(pmc, psf);
}

// Recomputes which sources are in the filter after a change; returns how
// many changed. Sources that left are kept on the tomb to be reported.
template <typename F>
int mc_sf_setstate(typename F::Group *pmc)
{
	using Source = typename F::Source;
	const unsigned char qrv = F::change_qrv(pmc);
	int changes = 0;
	for (Source *psf = F::sources(pmc); psf; psf = psf->sf_next) {
		const bool now_in = mc_source_in<F>(pmc, psf);
		if (now_in == static_cast<bool>(psf->sf_oldin))
			continue;
		Source **pp = mc_source_link<F>(&F::tomb(pmc), F::addr(psf));
		Source *dpsf = *pp;
		if (now_in) {
			if (dpsf) {
				*pp = dpsf->sf_next;
				kfree(dpsf);
			}
			psf->sf_crcount = qrv;
		} else {
			psf->sf_crcount = 0;
			if (!dpsf) {
				dpsf = static_cast<Source *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->sf_next = F::tomb(pmc);
				F::tomb(pmc) = dpsf;
			}
			dpsf->sf_crcount = qrv;
		}
		changes++;
	}
	return changes;
}

// Frees the sources whose change reports are all sent.
template <typename Source>
void mc_clear_zeros(Source **ppsf)
{
	while (Source *psf = *ppsf) {
		if (psf->sf_crcount == 0) {
			*ppsf = psf->sf_next;
			kfree(psf);
		} else {
			ppsf = &psf->sf_next;
		}
	}
}

template <typename Source>
void mc_free_sources(Source *psf)
{
	while (psf) {
		Source *next = psf->sf_next;
		kfree(psf);
		psf = next;
	}
}

// Counts the source once more in the mode, adding it when it is new.
template <typename F>
int mc_add1_src(typename F::Group *pmc, unsigned int sfmode, const typename F::Addr &src)
{
	using Source = typename F::Source;
	Source **pp = mc_source_link<F>(&F::sources(pmc), src);
	Source *psf = *pp;
	if (!psf) {
		psf = static_cast<Source *>(kzalloc(sizeof(*psf), GFP_ATOMIC));
		if (!psf)
			return -ENOBUFS;
		F::set_addr(psf, src);
		*pp = psf;
	}
	if (++psf->sf_count[sfmode] == 1)
		F::count_event(pmc);
	return 0;
}

// Counts the source once less in the mode: -ESRCH for a source this mode
// does not count; 1 when the source went to the tomb to be reported, else
// 0.
template <typename F>
int mc_del1_src(typename F::Group *pmc, unsigned int sfmode, const typename F::Addr &src)
{
	using Source = typename F::Source;
	Source **pp = mc_source_link<F>(&F::sources(pmc), src);
	Source *psf = *pp;
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	if (--psf->sf_count[sfmode] == 0)
		F::count_event(pmc);
	if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
		return 0;
	*pp = psf->sf_next;
	if (psf->sf_oldin && F::reports_deletion(pmc)) {
		psf->sf_crcount = F::deletion_qrv(pmc);
		psf->sf_next = F::tomb(pmc);
		F::tomb(pmc) = psf;
		return 1;
	}
	kfree(psf);
	return 0;
}

// The membership's mode follows its exclude count between zero and
// non-zero; the change is to be reported.
template <typename F>
void mc_switch_mode_locked(typename F::Group *pmc)
{
	if (F::sfcount(pmc)[MCAST_EXCLUDE])
		F::sfmode(pmc) = MCAST_EXCLUDE;
	else if (F::sfcount(pmc)[MCAST_INCLUDE])
		F::sfmode(pmc) = MCAST_INCLUDE;
	F::start_change_reports(pmc);
	for (typename F::Source *psf = F::sources(pmc); psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
}

// A socket filter of mode sfmode adds sfcount sources (delta: the filter
// itself was counted already). *err: 0 or why it failed, nothing changed.
template <typename F>
mc_filter_change mc_add_sources_locked(typename F::Group *pmc, unsigned int sfmode, int sfcount,
				       const typename F::Addr *srcs, int delta, int *err)
{
	auto &count = F::sfcount(pmc);
	mc_sf_markstate<F>(pmc);
	const bool was_exclude = F::sfmode(pmc) == MCAST_EXCLUDE;
	if (!delta)
		count[sfmode]++;
	*err = 0;
	int i = 0;
	for (; i < sfcount; i++) {
		*err = mc_add1_src<F>(pmc, sfmode, srcs[i]);
		if (*err)
			break;
	}
	if (*err) {
		if (!delta)
			count[sfmode]--;
		for (int j = 0; j < i; j++)
			mc_del1_src<F>(pmc, sfmode, srcs[j]);
		return mc_filter_change::none;
	}
	if (was_exclude != (count[MCAST_EXCLUDE] != 0))
		return mc_filter_change::mode;
	return mc_sf_setstate<F>(pmc) ? mc_filter_change::sources : mc_filter_change::none;
}

// A socket filter of mode sfmode drops sfcount sources (delta: the filter
// itself stays counted). *err: 0, -EINVAL when the mode counts no filter,
// or the first source's error (the others are dropped all the same).
template <typename F>
mc_filter_change mc_del_sources_locked(typename F::Group *pmc, unsigned int sfmode, int sfcount,
				       const typename F::Addr *srcs, int delta, int *err)
{
	auto &count = F::sfcount(pmc);
	mc_sf_markstate<F>(pmc);
	*err = 0;
	if (!delta) {
		if (!count[sfmode]) {
			*err = -EINVAL;
			return mc_filter_change::none;
		}
		count[sfmode]--;
	}
	bool to_tomb = false;
	for (int i = 0; i < sfcount; i++) {
		const int rv = mc_del1_src<F>(pmc, sfmode, srcs[i]);
		to_tomb |= rv > 0;
		if (!*err && rv < 0)
			*err = rv;
	}
	if (F::sfmode(pmc) == MCAST_EXCLUDE && count[MCAST_EXCLUDE] == 0 && count[MCAST_INCLUDE])
		return mc_filter_change::mode;
	return mc_sf_setstate<F>(pmc) || to_tomb ? mc_filter_change::sources : mc_filter_change::none;
}

// Marks the sources a group-and-source query names; whether the group
// must answer. In exclude mode it must unless the query names only
// sources every filter blocks.
template <typename F>
bool mc_marksources(typename F::Group *pmc, unsigned int nsrcs, const typename F::Addr *srcs)
{
	unsigned int scount = 0;
	if (F::sfmode(pmc) == MCAST_EXCLUDE) {
		for (typename F::Source *psf = F::sources(pmc); psf && scount < nsrcs; psf = psf->sf_next) {
			if (psf->sf_count[MCAST_INCLUDE] || F::sfcount(pmc)[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
				continue;
			for (unsigned int i = 0; i < nsrcs; i++) {
				if (F::holds(psf, srcs[i])) {
					scount++;
					break;
				}
			}
		}
		F::clear_gsquery(pmc);
		return scount != nsrcs;
	}
	for (typename F::Source *psf = F::sources(pmc); psf && scount < nsrcs; psf = psf->sf_next) {
		for (unsigned int i = 0; i < nsrcs; i++) {
			if (F::holds(psf, srcs[i])) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
		}
	}
	if (!scount) {
		F::clear_gsquery(pmc);
		return false;
	}
	return true;
}

// ---- group records of IGMPv3 and MLDv2 reports ----
//
// For report building the traits also give:
//   Grec                 the group record type
//   reportable(g)        a membership that is reported at all
//   gsquery(g), crcount(g)
//   newpack(g)           a new report packet for the membership's device
//   group_addr(g)        the group as a record carries it
//   record_count(skb)    the report's count of records (network order)
//   put_source(skb, psf) appends the source's address
//   start_fresh, fit_source, source_listed: the protocol's rules
//   FRESH_FROM_SOURCES   whether a truncated record's fit is judged by the
//                        current sources even for the deleted ones
//   COUNT_DOWN_ANY       whether a change record counts a source's reports
//                        down even when none are left
// The record types of both protocols have the same numbers.

inline int mc_grec_room(struct sk_buff *skb) { return skb ? skb_availroom(skb) : 0; }

template <typename F>
bool mc_source_listed(const typename F::Group *pmc, const typename F::Source *psf, int type, bool gdeleted,
		      bool sdeleted)
{
	const igmp_source_view view = {F::sfcount(pmc)[MCAST_EXCLUDE],
				       psf->sf_count[MCAST_EXCLUDE],
				       psf->sf_count[MCAST_INCLUDE],
				       F::sfmode(pmc) == MCAST_INCLUDE,
				       F::gsquery(pmc),
				       psf->sf_gsresp != 0,
				       psf->sf_crcount};
	return F::source_listed(view, type, gdeleted, sdeleted);
}

template <typename F>
unsigned int mc_listed_sources(const typename F::Group *pmc, const typename F::Source *list, int type,
			       bool gdeleted, bool sdeleted)
{
	unsigned int n = 0;
	for (const typename F::Source *psf = list; psf; psf = psf->sf_next)
		n += mc_source_listed<F>(pmc, psf, type, gdeleted, sdeleted);
	return n;
}

// Starts a record of `type` for the membership in skb, or in a new packet
// when there is none; NULL when no packet can be had.
template <typename F>
struct sk_buff *mc_add_grhead(struct sk_buff *skb, typename F::Group *pmc, int type, typename F::Grec **ppgr)
{
	if (!skb)
		skb = F::newpack(pmc);
	if (!skb)
		return nullptr;
	auto *pgr = reinterpret_cast<typename F::Grec *>(skb_put(skb, sizeof(typename F::Grec)));
	pgr->grec_type = static_cast<u8>(type);
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = F::group_addr(pmc);
	u16 &records = F::record_count(skb);
	records = htons(static_cast<u16>(ntohs(records) + 1));
	*ppgr = pgr;
	return skb;
}

// Appends the membership's record of `type` to skb, handing full packets
// to send and starting new ones, and returns the packet to go on with.
// crsend: an empty record is added even when nothing else asks for it.
// Called with the membership's lock (or, for a pending deletion, the
// device's deletion lock) held.
template <typename F, typename Send>
struct sk_buff *mc_add_grec(Send &&send, struct sk_buff *skb, typename F::Group *pmc, int type, bool gdeleted,
			    bool sdeleted, bool crsend)
{
	using Source = typename F::Source;
	if (!F::reportable(pmc))
		return skb;
	const bool current_state = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	const bool change_record = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
	Source **psf_list = sdeleted ? &F::tomb(pmc) : &F::sources(pmc);
	typename F::Grec *pgr = nullptr;
	unsigned int scount = 0;
	bool first = true;

	if (*psf_list) {
		const Source *fit_list = F::FRESH_FROM_SOURCES ? F::sources(pmc) : *psf_list;
		if (skb && F::start_fresh(type, F::record_count(skb) != 0, mc_grec_room(skb),
					  mc_listed_sources<F>(pmc, fit_list, type, gdeleted, sdeleted))) {
			send(skb);
			skb = nullptr;
		}
		Source *psf_prev = nullptr;
		for (Source *psf = *psf_list, *next; psf; psf = next) {
			next = psf->sf_next;
			if (!mc_source_listed<F>(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			if (current_state)
				psf->sf_gsresp = 0;
			const igmpv3_source_fit fit = F::fit_source(type, !pgr, first, mc_grec_room(skb));
			if (fit == igmpv3_source_fit::truncate)
				break;
			if (fit == igmpv3_source_fit::new_packet) {
				if (pgr)
					pgr->grec_nsrcs = htons(static_cast<u16>(scount));
				if (skb)
					send(skb);
				skb = F::newpack(pmc);
				pgr = nullptr;
			}
			if (!pgr) {
				skb = mc_add_grhead<F>(skb, pmc, type, &pgr);
				if (!skb)
					return nullptr; // the rest of this record is lost
				scount = 0;
			}
			F::put_source(skb, psf);
			scount++;
			first = false;
			if (change_record && (F::COUNT_DOWN_ANY || psf->sf_crcount)) {
				psf->sf_crcount--;
				if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
					if (psf_prev)
						psf_prev->sf_next = psf->sf_next;
					else
						*psf_list = psf->sf_next;
					kfree(psf);
					continue;
				}
			}
			psf_prev = psf;
		}
	}

	if (!pgr) {
		if (change_record)
			return skb;
		if (F::crcount(pmc) || current_state || crsend) {
			if (skb && mc_grec_room(skb) < static_cast<int>(sizeof(typename F::Grec))) {
				send(skb);
				skb = nullptr;
			}
			skb = mc_add_grhead<F>(skb, pmc, type, &pgr);
		}
	}
	if (pgr)
		pgr->grec_nsrcs = htons(static_cast<u16>(scount));
	if (current_state)
		F::clear_gsquery(pmc);
	return skb;
}
