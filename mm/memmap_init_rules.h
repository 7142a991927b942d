// The early page-array set-up's walk over a zone's frames, as plain rules:
// the kernel gives it the section validity test and its node cache, the
// host tests a table of sections and node ranges.
#pragma once

namespace memmap_rules {

// What the node cache says of one frame: whether the frame is the node's
// own (or in no range of the map), and the map range [start, end) it
// found the frame in. A frame outside [start, end) is in no range.
struct node_answer {
	bool ours;
	unsigned long start, end;
};

// Where the run of frames from pfn that share pfn's answers ends, before
// section_end: a section's frames share their validity, and the frames of
// the range that holds pfn share its node. A frame in no range of the map
// is answered alone.
constexpr unsigned long run_end(unsigned long pfn, unsigned long section_end, const node_answer &answer)
{
	if (answer.start <= pfn && pfn < answer.end)
		return answer.end < section_end ? answer.end : section_end;
	return pfn + 1;
}

// Calls init(first, end) for every run of [start_pfn, end_pfn) that is
// valid and the node's own, in upward order; each frame is asked about
// once per run, not once per frame. valid(pfn) answers for pfn's whole
// section of pages_per_section frames (a power of two); node_of(pfn) gives
// the node cache's answer.
template <typename Valid, typename NodeOf, typename Init>
void early_runs(unsigned long start_pfn, unsigned long end_pfn, unsigned long pages_per_section, Valid &&valid,
		NodeOf &&node_of, Init &&init)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		unsigned long section_end = (pfn | (pages_per_section - 1)) + 1;
		if (section_end > end_pfn)
			section_end = end_pfn;
		if (!valid(pfn)) {
			pfn = section_end;
			continue;
		}
		const node_answer answer = node_of(pfn);
		const unsigned long end = run_end(pfn, section_end, answer);
		if (answer.ours)
			init(pfn, end);
		pfn = end;
	}
}

} // namespace memmap_rules
