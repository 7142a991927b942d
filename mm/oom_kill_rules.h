// The out-of-memory killer's arithmetic and the text of its report: the
// badness of a task from its memory counters, the score the kill message
// shows, and the formats of the report lines. Plain values in and out, so
// that the host tests check the routines the killer itself calls.
#pragma once

#include <varno/types.h>

namespace oom {

// What a task's address space holds, in pages, as the killer reads it.
struct footprint {
	long file_pages;
	long anon_pages;
	long page_table_pages;
	long swap_entries;
};

// The counters drift below 0 for a moment under per-CPU batching; a
// negative one counts as empty.
constexpr long counted(long pages)
{
	return pages < 0 ? 0 : pages;
}

// The badness of an eligible task: its memory in pages, 3% less for an
// administrator, moved by oom_score_adj thousandths of totalpages. Never 0,
// so that 0 can mean "not eligible".
constexpr unsigned long badness(const footprint &mm, int oom_score_adj, bool sys_admin, unsigned long totalpages)
{
	long points = counted(mm.file_pages) + counted(mm.anon_pages) + counted(mm.page_table_pages) +
		      counted(mm.swap_entries);
	if (sys_admin)
		points -= points * 3 / 100;
	points += static_cast<long>(oom_score_adj) * static_cast<long>(totalpages / 1000);
	return points > 0 ? static_cast<unsigned long>(points) : 1;
}

// A task chosen outright (its process asked to go first) carries the
// all-ones score; the report shows it as the top of the scale.
inline constexpr unsigned long chosen_outright = ~0UL;

// The score the kill message reports: the chosen score in thousandths of
// totalpages.
constexpr unsigned int reported_points(unsigned long chosen, unsigned long totalpages)
{
	if (chosen == chosen_outright)
		return 1000;
	if (totalpages == 0)
		totalpages = 1;
	return static_cast<unsigned int>(chosen * 1000 / totalpages);
}

// Who wins a tie between the current choice and a new thread with the
// same score: a chosen thread-group leader stays, any other choice gives
// way to the later thread.
constexpr bool replaces_choice(unsigned long points, unsigned long chosen_points, bool chosen_leads_group)
{
	if (points < chosen_points)
		return false;
	return points > chosen_points || !chosen_leads_group;
}

// The report lines, with their arguments in this order.
// Command name, gfp mask, order, oom_score_adj.
inline constexpr const char header_format[] = "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n";
inline constexpr const char task_table_header[] =
	"[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name\n";
// Pid, uid, tgid, total_vm, rss, nr_ptes, swap entries, oom_score_adj,
// command name.
inline constexpr const char task_table_row_format[] = "[%5d] %5d %5d %8lu %8lu %7ld %8lu         %5hd %s\n";
// Message, pid, command name, reported points.
inline constexpr const char sacrifice_format[] = "%s: Kill process %d (%s) score %d or sacrifice child\n";
// Pid, command name, total_vm, anon-rss and file-rss in KiB.
inline constexpr const char killed_format[] = "Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n";
// Pid, command name.
inline constexpr const char sharing_format[] = "Kill process %d (%s) sharing same memory\n";
inline constexpr const char no_killable_message[] = "Out of memory and no killable processes...\n";
// "compulsory" or "system-wide".
inline constexpr const char panic_format[] = "Out of memory: %s panic_on_oom is enabled\n";

// The panic_on_oom word: whether an out-of-memory of this kind panics,
// and the word the panic message uses.
constexpr bool panics(int panic_on_oom, bool constrained)
{
	return panic_on_oom == 2 || (panic_on_oom == 1 && !constrained);
}

constexpr const char *panic_kind(int panic_on_oom)
{
	return panic_on_oom == 2 ? "compulsory" : "system-wide";
}

} // namespace oom
