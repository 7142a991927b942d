// The rules of the AMD IOMMU's page-request handling: the tag and group
// bits of a request, when a group of requests is answered and with which
// status, what a driver's answer becomes, and when nested address-range
// invalidations switch a PASID's page table.
#pragma once

#include <varno/types.h>

namespace amd_ppr {

// Complete-PPR response codes.
inline constexpr int PPR_SUCCESS = 0;
inline constexpr int PPR_INVALID = 1;
inline constexpr int PPR_FAILURE = 15;

// Request flag: the device wants to write.
inline constexpr u16 PPR_FAULT_WRITE = 1U << 5;

inline constexpr unsigned int TAGS = 512;
inline constexpr int MAX_PASIDS = 65536;

constexpr u16 request_tag(u16 tag) { return tag & 0x1ff; }
// The request is the last of its group.
constexpr bool request_finishes(u16 tag) { return (tag >> 9) & 1; }

constexpr bool pasid_count_valid(int pasids) { return pasids > 0 && pasids <= MAX_PASIDS; }

// A driver callback's answer (0 success, 1 invalid, 2 failure) as a
// response code; -1 for any other answer.
constexpr int callback_status(int result)
{
	switch (result) {
	case 0:
		return PPR_SUCCESS;
	case 1:
		return PPR_INVALID;
	case 2:
		return PPR_FAILURE;
	default:
		return -1;
	}
}

// One tag's requests in flight: counted on arrival, and answered once the
// last of them is resolved if one of them ended the group. A resolution
// that failed leaves its status for the answer.
struct TagState {
	int inflight = 0;
	bool finish = false;
	int status = PPR_SUCCESS;
};

constexpr void request_arrived(TagState &t, bool finishes)
{
	t.inflight++;
	if (finishes)
		t.finish = true;
}

// A request resolved: true, with the status to answer in *status, when the
// group is now to be answered; the tag is then reset.
constexpr bool request_done(TagState &t, int *status)
{
	if (--t.inflight != 0 || !t.finish)
		return false;
	*status = t.status;
	t.finish = false;
	t.status = PPR_SUCCESS;
	return true;
}

// Nested address-range invalidations: the first start points the PASID at
// the empty page table, the last end back at the process's own.
constexpr bool range_start_switches(unsigned int *count) { return (*count)++ == 0; }
constexpr bool range_end_switches(unsigned int *count) { return --(*count) == 0; }

} // namespace amd_ppr
