// The VGA arbiter's plain decisions: resource sets as text, every command
// of /dev/vga_arbiter with its good and bad forms, a file's lock counts,
// and a device's lock counting, releasing and decode changes.
#include <gtest/gtest.h>

#include "../../drivers/gpu/vga/vgaarb_rules.h"

#include <string>

using namespace vgaarb_rules;

namespace {

constexpr unsigned IO = vga_resource::legacy_io;
constexpr unsigned MEM = vga_resource::legacy_memory;
constexpr unsigned BOTH = vga_resource::legacy_mask;
constexpr unsigned NIO = vga_resource::normal_io;
constexpr unsigned NMEM = vga_resource::normal_memory;

struct device {
	unsigned decodes, owns, locks;
	unsigned io_lock_cnt, mem_lock_cnt, io_norm_cnt, mem_norm_cnt;
};

struct card {
	unsigned mem_cnt, io_cnt;
};

TEST(VgaarbText, ResourceSetsShowOnlyTheLegacyBits)
{
	const struct {
		unsigned rsrc;
		const char *text;
	} rows[] = {
		{0, "none"}, {IO, "io"}, {MEM, "mem"}, {BOTH, "io+mem"}, {NIO | NMEM, "none"}, {0x0f, "io+mem"}, {IO | NMEM, "io"},
	};
	for (const auto &r : rows)
		EXPECT_STREQ(iostate_to_str(r.rsrc), r.text) << r.rsrc;
}

TEST(VgaarbText, ParsingGivesBothLegacyResourcesOrNone)
{
	const struct {
		const char *text;
		bool ok;
		unsigned rsrc;
	} rows[] = {
		{"none", true, 0},     {"none\n", true, 0},    {"nonesuch", true, 0}, {"io", true, BOTH},
		{"mem", true, BOTH},   {"io+mem", true, BOTH}, {"io\n", true, BOTH},   {"memory", true, BOTH},
		{"", false, 0},	       {"no", false, 0},       {"i", false, 0},	      {" io", false, 0},
		{"IO", false, 0},      {"all", false, 0},      {"me", false, 0},
	};
	for (const auto &r : rows) {
		unsigned rsrc = 0xdead;
		EXPECT_EQ(vga_str_to_iostate(r.text, &rsrc), r.ok) << r.text;
		if (r.ok) {
			EXPECT_EQ(rsrc, r.rsrc) << r.text;
		}
	}
}

TEST(VgaarbAddress, ReadAsScanfReadsFourHexNumbers)
{
	const struct {
		const char *text;
		bool ok;
		pci_address a;
	} rows[] = {
		{"PCI:0000:00:02.0", true, {0, 0, 2, 0}},
		{"PCI:0:1f:1f.7\n", true, {0, 0x1f, 0x1f, 7}},
		{"PCI:0x10:0XaB:3.1", true, {0x10, 0xab, 3, 1}},
		{"PCI: 1: 2: 3. 4", true, {1, 2, 3, 4}},
		{"PCI:0:0:2.0trailing", true, {0, 0, 2, 0}},
		{"PCI:0:0:2", false, {}},
		{"PCI:0:0:2.", false, {}},
		{"PCI:0:0.2.0", false, {}},
		{"PCI:0:0:g.0", false, {}},
		{"pci:0:0:2.0", false, {}},
		{"0:0:2.0", false, {}},
		{"PCI::0:2.0", false, {}},
		// The kernel's scanner takes a bare "0x" as the number 0.
		{"PCI:0x:0:2.0", true, {0, 0, 2, 0}},
		{"PCI:x:0:2.0", false, {}},
	};
	for (const auto &r : rows) {
		pci_address a{};
		EXPECT_EQ(parse_pci_address(r.text, &a), r.ok) << r.text;
		if (!r.ok)
			continue;
		EXPECT_EQ(a.domain, r.a.domain) << r.text;
		EXPECT_EQ(a.bus, r.a.bus) << r.text;
		EXPECT_EQ(a.slot, r.a.slot) << r.text;
		EXPECT_EQ(a.func, r.a.func) << r.text;
	}
}

TEST(VgaarbCommands, EveryCommandAndItsBadForms)
{
	const struct {
		const char *text;
		int error;
		command cmd;
		unsigned io_state;
		bool target_default;
	} rows[] = {
		{"lock io+mem", 0, command::lock, BOTH, false},
		{"lock io", 0, command::lock, BOTH, false},
		{"lock mem\n", 0, command::lock, BOTH, false},
		{"lock none", -EPROTO, command::lock, 0, false},
		{"lock ", -EPROTO, command::lock, 0, false},
		{"lock", -EPROTO, command::lock, 0, false},
		{"lock bogus", -EPROTO, command::lock, 0, false},
		{"unlock all", 0, command::unlock, BOTH, false},
		{"unlock io", 0, command::unlock, BOTH, false},
		{"unlock none", 0, command::unlock, 0, false},
		{"unlock everything", -EPROTO, command::unlock, 0, false},
		{"trylock io+mem", 0, command::trylock, BOTH, false},
		{"trylock none", 0, command::trylock, 0, false},
		{"trylock x", -EPROTO, command::trylock, 0, false},
		{"target default", 0, command::target, 0, true},
		{"target PCI:0:0:2.0", 0, command::target, 0, false},
		{"target PCI:0:0:2", -EPROTO, command::target, 0, false},
		{"target 0:0:2.0", -EPROTO, command::target, 0, false},
		{"decodes none", 0, command::decodes, 0, false},
		{"decodes io+mem", 0, command::decodes, BOTH, false},
		{"decodes all", -EPROTO, command::decodes, 0, false},
		{"", -EPROTO, command::lock, 0, false},
		{"Lock io", -EPROTO, command::lock, 0, false},
		{" lock io", -EPROTO, command::lock, 0, false},
		{"unlocked io", -EPROTO, command::lock, 0, false},
		{"frobnicate", -EPROTO, command::lock, 0, false},
	};
	for (const auto &r : rows) {
		const request req = parse_request(r.text);
		EXPECT_EQ(req.error, r.error) << r.text;
		if (r.error)
			continue;
		EXPECT_EQ(req.cmd, r.cmd) << r.text;
		EXPECT_EQ(req.io_state, r.io_state) << r.text;
		EXPECT_EQ(req.target_default, r.target_default) << r.text;
	}
	const request t = parse_request("target PCI:1:2:3.4");
	EXPECT_EQ(t.address.domain, 1u);
	EXPECT_EQ(t.address.bus, 2u);
	EXPECT_EQ(t.address.slot, 3u);
	EXPECT_EQ(t.address.func, 4u);
}

TEST(VgaarbCards, UnlockNeedsTheCardAndALockOfEachKindNamed)
{
	EXPECT_EQ(check_unlock<card>(nullptr, BOTH), -EINVAL);
	const struct {
		card c;
		unsigned io_state;
		int error;
	} rows[] = {
		{{0, 0}, BOTH, -EINVAL}, {{1, 0}, BOTH, -EINVAL}, {{0, 1}, BOTH, -EINVAL}, {{1, 1}, BOTH, 0},
		{{0, 0}, 0, 0},		 {{0, 1}, IO, 0},	  {{0, 1}, MEM, -EINVAL}, {{2, 0}, MEM, 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(check_unlock(&r.c, r.io_state), r.error) << r.c.mem_cnt << ' ' << r.c.io_cnt << ' ' << r.io_state;
}

TEST(VgaarbCards, LockCountsGoUpAndDownPerKind)
{
	card c{0, 0};
	card_count_lock(c, BOTH);
	card_count_lock(c, BOTH);
	card_count_lock(c, 0);
	EXPECT_EQ(c.io_cnt, 2u);
	EXPECT_EQ(c.mem_cnt, 2u);
	card_count_unlock(c, BOTH);
	EXPECT_EQ(c.io_cnt, 1u);
	EXPECT_EQ(c.mem_cnt, 1u);
	EXPECT_EQ(check_unlock(&c, BOTH), 0);
	card_count_unlock(c, BOTH);
	EXPECT_EQ(check_unlock(&c, BOTH), -EINVAL);
}

TEST(VgaarbAcquire, NormalRequestsTakeTheLegacyKindTheDeviceDecodes)
{
	const struct {
		unsigned rsrc, decodes, expanded;
	} rows[] = {
		{NIO, 0x0f, NIO | IO},	       {NMEM, 0x0f, NMEM | MEM}, {NIO | NMEM, 0x0f, 0x0f},
		{NIO, NIO | NMEM, NIO},	       {NMEM, MEM, NMEM | MEM},	 {IO, 0, IO},
		{NIO | NMEM, IO, NIO | NMEM | IO},
	};
	for (const auto &r : rows)
		EXPECT_EQ(expand_request(r.rsrc, r.decodes), r.expanded) << r.rsrc << ' ' << r.decodes;
}

TEST(VgaarbAcquire, AnotherBusPutsBothLegacyResourcesAtStake)
{
	EXPECT_EQ(legacy_at_stake(IO, true), BOTH);
	EXPECT_EQ(legacy_at_stake(MEM | NMEM, true), BOTH);
	EXPECT_EQ(legacy_at_stake(IO | NMEM, false), IO);
	EXPECT_EQ(legacy_at_stake(NIO, false), 0u);
	device holder{0x0f, BOTH, MEM, 0, 1, 0, 0};
	EXPECT_TRUE(conflicts(holder, legacy_at_stake(IO, true)));
	EXPECT_FALSE(conflicts(holder, legacy_at_stake(IO, false)));
}

TEST(VgaarbAcquire, DecodingAndOwnershipGivenUp)
{
	EXPECT_EQ(decoding_of(IO), IO);
	EXPECT_EQ(decoding_of(NIO), IO);
	EXPECT_EQ(decoding_of(NMEM), MEM);
	EXPECT_EQ(decoding_of(0x0f), BOTH);
	EXPECT_EQ(decoding_of(0), 0u);
	EXPECT_EQ(owns_after_giving_up(0x0f, IO), MEM | NMEM);
	EXPECT_EQ(owns_after_giving_up(0x0f, MEM), IO | NIO);
	EXPECT_EQ(owns_after_giving_up(0x0f, BOTH), 0u);
	EXPECT_EQ(owns_after_giving_up(BOTH, 0), BOTH);
}

TEST(VgaarbLocks, EachRequestCountsAndReleasesPerKind)
{
	device d{0x0f, 0x0f, 0, 0, 0, 0, 0};
	count_lock(d, BOTH);
	count_lock(d, IO);
	count_lock(d, NIO | NMEM);
	EXPECT_EQ(d.locks, BOTH);
	EXPECT_EQ(d.io_lock_cnt, 2u);
	EXPECT_EQ(d.mem_lock_cnt, 1u);
	EXPECT_EQ(d.io_norm_cnt, 1u);
	EXPECT_EQ(d.mem_norm_cnt, 1u);

	// The memory lock goes with the first release; I/O stays locked.
	EXPECT_TRUE(count_release(d, BOTH));
	EXPECT_EQ(d.locks, IO);
	EXPECT_EQ(d.io_lock_cnt, 1u);
	EXPECT_EQ(d.mem_lock_cnt, 0u);
	// A normal release drops the legacy kind too, as it was decoded.
	EXPECT_TRUE(count_release(d, NIO));
	EXPECT_EQ(d.locks, 0u);
	EXPECT_EQ(d.io_norm_cnt, 0u);
	// Releasing what is not held changes nothing and wakes nobody.
	EXPECT_FALSE(count_release(d, BOTH));
	EXPECT_EQ(d.io_lock_cnt, 0u);
	EXPECT_FALSE(count_release(d, NMEM));
	EXPECT_EQ(d.mem_norm_cnt, 0u);
}

TEST(VgaarbLocks, NormalReleaseWithoutLegacyDecodingKeepsTheLegacyLock)
{
	device d{NIO | NMEM | MEM, 0, 0, 0, 0, 0, 0};
	count_lock(d, IO | NIO);
	EXPECT_FALSE(count_release(d, NIO));
	EXPECT_EQ(d.locks, IO);
	EXPECT_EQ(d.io_lock_cnt, 1u);
	EXPECT_TRUE(count_release(d, IO));
}

TEST(VgaarbDecodes, RemovedResourcesLeaveOwnershipAndLocks)
{
	const struct {
		const char *name;
		device before;
		unsigned new_decodes;
		unsigned owns, release;
		int delta;
		unsigned io_lock_cnt, mem_lock_cnt;
	} rows[] = {
		{"drop all but legacy mem", {0x0f, 0x0f, 0, 0, 0, 0, 0}, MEM, MEM, 0, 0, 0, 0},
		{"drop all legacy", {0x0f, BOTH, 0, 0, 0, 0, 0}, 0, 0, 0, -1, 0, 0},
		{"start decoding", {0, 0, 0, 0, 0, 0, 0}, BOTH, 0, 0, 1, 0, 0},
		{"drop locked mem", {BOTH, BOTH, BOTH, 2, 3, 0, 0}, IO, IO, MEM, 0, 2, 0},
		{"same decodes", {BOTH, IO, IO, 1, 0, 0, 0}, BOTH, IO, 0, 0, 1, 0},
		// Normal memory and legacy I/O taken (legacy memory with them),
		// then only legacy memory decoded: only the locked I/O goes.
		{"drop normal bits while legacy mem is locked", {0x0f, 0x0f, BOTH, 1, 1, 0, 1}, MEM, MEM, IO, 0, 0, 1},
	};
	for (const auto &r : rows) {
		device d = r.before;
		const decode_change c = change_decodes(d, r.new_decodes);
		EXPECT_EQ(c.old_decodes, r.before.decodes) << r.name;
		EXPECT_EQ(d.decodes, r.new_decodes) << r.name;
		EXPECT_EQ(d.owns, r.owns) << r.name;
		EXPECT_EQ(c.release, r.release) << r.name;
		EXPECT_EQ(c.decode_count_delta, r.delta) << r.name;
		EXPECT_EQ(d.io_lock_cnt, r.io_lock_cnt) << r.name;
		EXPECT_EQ(d.mem_lock_cnt, r.mem_lock_cnt) << r.name;
	}
	// The release then clears the bit whose count was zeroed.
	device d{BOTH, BOTH, BOTH, 2, 3, 0, 0};
	const decode_change c = change_decodes(d, IO);
	EXPECT_TRUE(count_release(d, c.release));
	EXPECT_EQ(d.locks, IO);

	// Releasing what a change to legacy memory alone took away leaves the
	// memory lock that was not removed.
	device held{0x0f, 0x0f, BOTH, 1, 1, 0, 1};
	const decode_change to_mem = change_decodes(held, MEM);
	EXPECT_TRUE(count_release(held, to_mem.release));
	EXPECT_EQ(held.locks, MEM);
	EXPECT_EQ(held.mem_lock_cnt, 1u);
	EXPECT_EQ(held.mem_norm_cnt, 1u);
}

TEST(VgaarbBootFramebuffer, AResourceHoldsItFromItsStartToBeforeItsEnd)
{
	const struct {
		u64 start, end, base, size;
		bool holds;
	} rows[] = {
		{0xfd000000, 0xfdffffff, 0xfd000000, 0x300000, true},
		{0xfd000000, 0xfdffffff, 0xfd100000, 0xeffffe, true},
		{0xfd000000, 0xfdffffff, 0xfd100000, 0xefffff, false},
		{0xfd000000, 0xfdffffff, 0xfcffffff, 0x1000, false},
		{0xfd000000, 0xfdffffff, 0xfe000000, 0, false},
		{0, 0xfffff, 0x1000, 0x1000, false},
		{0xfd000000, 0, 0xfd000000, 0, false},
		{0x1000, 0x1fff, 0, 0, false},
	};
	for (const auto &r : rows)
		EXPECT_EQ(holds_framebuffer(r.start, r.end, r.base, r.size), r.holds) << std::hex << r.start << ' ' << r.base;
}

} // namespace
