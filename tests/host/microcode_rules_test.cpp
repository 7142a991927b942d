// Microcode update formats on blobs built here: Intel checksums, sizes
// and matching, the choice of the newest update in a file and the kept
// list; AMD containers with their table, patch verdicts and the early
// scan; firmware file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asm/microcode_rules.h>

using namespace ucode_rules;

namespace {

using Bytes = std::vector<u8>;

void put32(Bytes &b, size_t off, u32 v) { std::memcpy(&b[off], &v, 4); }
u32 get32(const Bytes &b, size_t off)
{
	u32 v;
	std::memcpy(&v, &b[off], 4);
	return v;
}

struct ExtSig {
	u32 sig, pf;
};

// One Intel update with a correct header checksum and, when given
// extended signatures, a correct table and per-signature checksums.
Bytes intel_update(u32 sig, u32 pf, u32 rev, u32 datasize = 16, std::vector<ExtSig> ext = {})
{
	const u32 data = datasize ? datasize : DEFAULT_UCODE_DATASIZE;
	const u32 ext_size = ext.empty() ? 0 : EXT_HEADER_SIZE + EXT_SIGNATURE_SIZE * u32(ext.size());
	const u32 total = MC_HEADER_SIZE + data + ext_size;
	Bytes b(total, 0);
	microcode_header_intel h{};
	h.hdrver = 1;
	h.rev = rev;
	h.date = 0x03152013; // 2013-03-15
	h.sig = sig;
	h.ldrver = 1;
	h.pf = pf;
	h.datasize = datasize;
	h.totalsize = datasize ? total : 0;
	std::memcpy(b.data(), &h, sizeof(h));
	for (u32 i = 0; i < data; i++)
		b[MC_HEADER_SIZE + i] = u8(i * 7 + 1);
	put32(b, 16, 0u - word_sum(b.data(), MC_HEADER_SIZE + data));
	const u32 hcksum = get32(b, 16);
	if (!ext.empty()) {
		const size_t e = MC_HEADER_SIZE + data;
		put32(b, e, u32(ext.size()));
		for (size_t i = 0; i < ext.size(); i++) {
			const size_t s = e + EXT_HEADER_SIZE + i * EXT_SIGNATURE_SIZE;
			put32(b, s, ext[i].sig);
			put32(b, s + 4, ext[i].pf);
			put32(b, s + 8, (sig + pf + hcksum) - (ext[i].sig + ext[i].pf));
		}
		put32(b, e + 4, 0u - word_sum(&b[e], ext_size));
	}
	return b;
}

// Fixes the extended table checksum after an edit.
void reseal_ext(Bytes &b)
{
	const auto h = load<microcode_header_intel>(b.data());
	const size_t e = MC_HEADER_SIZE + get_datasize(h);
	put32(b, e + 4, 0);
	put32(b, e + 4, 0u - word_sum(&b[e], b.size() - e));
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The late loader's choice over a whole buffer: best revision and
// whether every byte was consumed.
struct Pick {
	IntelWalkEnd end;
	IntelFault fault;
	u32 best_rev;
	int found;
};

Pick pick(const Bytes &file, u32 csig, u32 cpf, u32 rev)
{
	InPlace src{file.data()};
	Pick p{IntelWalkEnd::consumed, IntelFault::none, rev, 0};
	p.end = intel_walk_updates(src, file.size(), p.fault, [&](const u8 *mc, u64) {
		if (get_matching_microcode(csig, cpf, mc, p.best_rev)) {
			p.best_rev = load<microcode_header_intel>(mc).rev;
			p.found++;
		}
	});
	return p;
}

constexpr u32 SIG = 0x000306a9; // family 6, model 0x3a, stepping 9

} // namespace

TEST(IntelSanity, WellFormedUpdatesPass)
{
	EXPECT_EQ(intel_sanity_fault(intel_update(SIG, 0x12, 5).data(), 48 + 16), IntelFault::none);
	const Bytes ext = intel_update(SIG, 0x12, 5, 16, {{0x306a8, 0x1}, {0x306a7, 0x2}});
	EXPECT_EQ(intel_sanity_fault(ext.data(), ext.size()), IntelFault::none);
}

TEST(IntelSanity, DatasizeZeroMeansTwoThousandBytesInTwoKilobytes)
{
	Bytes b = intel_update(SIG, 1, 5, 0);
	ASSERT_EQ(b.size(), 2048u);
	const auto h = load<microcode_header_intel>(b.data());
	EXPECT_EQ(get_datasize(h), 2000u);
	EXPECT_EQ(get_totalsize(h), 2048u);
	EXPECT_EQ(intel_sanity_fault(b.data(), b.size()), IntelFault::none);
	// The totalsize field is ignored then: a stray value changes nothing
	// but the checksum, which is resealed.
	put32(b, 32, 12345);
	put32(b, 16, 0);
	put32(b, 16, 0u - word_sum(b.data(), 2048));
	EXPECT_EQ(intel_sanity_fault(b.data(), b.size()), IntelFault::none);
	EXPECT_EQ(pick(b, SIG, 1, 0).best_rev, 5u);
}

TEST(IntelSanity, EachFaultIsReportedWithItsError)
{
	struct Case {
		const char *what;
		void (*edit)(Bytes &);
		IntelFault fault;
		int err;
	};
	const Case cases[] = {
		{"data beyond total", [](Bytes &b) { put32(b, 32, 48 + 8); }, IntelFault::bad_data_size, -22},
		{"header version 2", [](Bytes &b) { put32(b, 0, 2); }, IntelFault::unknown_format, -22},
		{"loader version 0", [](Bytes &b) { put32(b, 20, 0); }, IntelFault::unknown_format, -22},
		{"ext table of 8 bytes", [](Bytes &b) { b.resize(b.size() + 8); put32(b, 32, u32(b.size())); },
		 IntelFault::small_exttable, -22},
		{"ext table count too big",
		 [](Bytes &b) {
			 b.resize(b.size() + 20);
			 put32(b, 32, u32(b.size()));
			 put32(b, 48 + 16, 3);
		 },
		 IntelFault::bad_exttable_size, -14},
		{"header checksum off", [](Bytes &b) { b[50] ^= 1; }, IntelFault::bad_checksum, -22},
	};
	for (const Case &c : cases) {
		Bytes b = intel_update(SIG, 1, 5);
		c.edit(b);
		const IntelFault f = intel_sanity_fault(b.data(), b.size());
		EXPECT_EQ(f, c.fault) << c.what;
		EXPECT_EQ(intel_fault_errno(f), c.err) << c.what;
		EXPECT_NE(std::string(intel_fault_message(f)), "") << c.what;
	}
	EXPECT_STREQ(intel_fault_message(IntelFault::bad_checksum), "aborting, bad checksum\n");
}

TEST(IntelSanity, ExtendedTableChecksumAndPerSignatureChecksum)
{
	Bytes b = intel_update(SIG, 1, 5, 16, {{0x306a8, 1}});
	Bytes bad_table = b;
	bad_table[b.size() - 1] ^= 0x10;
	EXPECT_EQ(intel_sanity_fault(bad_table.data(), bad_table.size()), IntelFault::bad_ext_checksum);
	// A correct table sum but a wrong signature checksum.
	Bytes bad_sig = b;
	put32(bad_sig, bad_sig.size() - 4, get32(bad_sig, bad_sig.size() - 4) + 1);
	reseal_ext(bad_sig);
	EXPECT_EQ(intel_sanity_fault(bad_sig.data(), bad_sig.size()), IntelFault::bad_checksum);
}

TEST(IntelSanity, SizesBeyondTheBufferAreRefusedNotRead)
{
	const Bytes b = intel_update(SIG, 1, 5);
	EXPECT_EQ(intel_sanity_fault(b.data(), b.size() - 4), IntelFault::bad_data_size);
	EXPECT_EQ(intel_sanity_fault(b.data(), 20), IntelFault::bad_data_size);
	Bytes huge = b;
	put32(huge, 28, 0xfffffff0); // datasize
	put32(huge, 32, 0xfffffff8);
	EXPECT_EQ(intel_sanity_fault(huge.data(), huge.size()), IntelFault::bad_data_size);
}

TEST(IntelMatch, PlatformMaskRules)
{
	// Platform id 1 is mask 0x02.
	EXPECT_TRUE(sigmatch(SIG, SIG, 0x02, 0x12));
	EXPECT_FALSE(sigmatch(SIG, SIG, 0x02, 0x01));
	EXPECT_TRUE(sigmatch(SIG, SIG, 0, 0));
	EXPECT_FALSE(sigmatch(SIG, SIG, 0, 0x01));
	EXPECT_FALSE(sigmatch(SIG, SIG + 1, 0x02, 0x02));
	EXPECT_EQ(get_matching_sig(SIG, 0x02, intel_update(SIG, 0x12, 5).data()), 1);
	EXPECT_EQ(get_matching_sig(SIG, 0x02, intel_update(SIG, 0x01, 5).data()), 0);
}

TEST(IntelMatch, ExtendedSignatureMatchesAndRevisionMustBeGreater)
{
	const Bytes b = intel_update(0x306a8, 0x01, 7, 16, {{SIG, 0x02}});
	EXPECT_EQ(get_matching_sig(SIG, 0x02, b.data()), 1);
	EXPECT_EQ(get_matching_microcode(SIG, 0x02, b.data(), 6), 1);
	EXPECT_EQ(get_matching_microcode(SIG, 0x02, b.data(), 7), 0); // already at it
	EXPECT_EQ(get_matching_microcode(SIG, 0x02, b.data(), 0xffffffff), 0);
	EXPECT_EQ(update_match_revision(load<microcode_header_intel>(b.data()), 0x80000000u), 0);
}

TEST(IntelWalk, HigherRevisionWinsWhereverItStands)
{
	const Bytes lo = intel_update(SIG, 1, 3), hi = intel_update(SIG, 1, 9), other = intel_update(SIG + 1, 1, 20);
	for (const Bytes &file : {cat({lo, hi, other}), cat({hi, other, lo}), cat({other, lo, hi})}) {
		const Pick p = pick(file, SIG, 1, 0);
		EXPECT_EQ(p.end, IntelWalkEnd::consumed);
		EXPECT_EQ(p.best_rev, 9u);
	}
	EXPECT_EQ(pick(cat({lo, hi}), SIG, 1, 9).found, 0);
}

TEST(IntelWalk, MalformedUpdateStopsTheWalk)
{
	Bytes bad = intel_update(SIG, 1, 9);
	bad[60] ^= 1;
	Pick p = pick(cat({intel_update(SIG, 1, 3), bad}), SIG, 1, 0);
	EXPECT_EQ(p.end, IntelWalkEnd::bad_check);
	EXPECT_EQ(p.fault, IntelFault::bad_checksum);
	Bytes zero = intel_update(SIG, 1, 3);
	put32(zero, 32, 0);
	EXPECT_EQ(pick(zero, SIG, 1, 0).end, IntelWalkEnd::bad_size);
	Bytes cut = intel_update(SIG, 1, 3);
	cut.resize(cut.size() - 1);
	EXPECT_EQ(pick(cut, SIG, 1, 0).end, IntelWalkEnd::bad_size);
	EXPECT_EQ(pick(Bytes(20, 0), SIG, 1, 0).end, IntelWalkEnd::copy_failed);
}

TEST(IntelKept, MergeReplacesNewerKeepsOlderAppendsUnknown)
{
	std::vector<Bytes> store;
	std::vector<const u8 *> list(MAX_UCODE_COUNT);
	unsigned int count = 0;
	auto get = [&](unsigned i) { return list[i]; };
	auto set = [&](unsigned i, const u8 *u) { list[i] = u; };
	store.reserve(MAX_UCODE_COUNT + 4);
	store.push_back(intel_update(SIG, 1, 5));
	store.push_back(intel_update(SIG, 1, 4));
	store.push_back(intel_update(SIG, 1, 8));
	store.push_back(intel_update(SIG + 1, 1, 2));
	for (const Bytes &u : store)
		EXPECT_TRUE(intel_merge_kept(count, u.data(), get, set));
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(load<microcode_header_intel>(list[0]).rev, 8u);
	EXPECT_EQ(load<microcode_header_intel>(list[1]).sig, SIG + 1);
	for (u32 i = 2; i < MAX_UCODE_COUNT; i++) {
		store.push_back(intel_update(SIG + 0x100 + i, 1, 1));
		EXPECT_TRUE(intel_merge_kept(count, store.back().data(), get, set));
	}
	store.push_back(intel_update(SIG + 0x1000, 1, 1));
	EXPECT_FALSE(intel_merge_kept(count, store.back().data(), get, set));
	EXPECT_EQ(count, MAX_UCODE_COUNT);
}

// An update that two kept entries know, the first of them newer: it goes
// on past the first and replaces the second.
TEST(IntelKept, KnownButOlderUpdateGoesOnToTheNextKeptEntry)
{
	struct Case {
		const char *how;
		Bytes first, second, update;
	};
	const Case cases[] = {
		{"extended signature", intel_update(SIG, 1, 9), intel_update(SIG + 1, 1, 3),
		 intel_update(SIG, 1, 6, 16, {{SIG + 1, 1}})},
		{"platform mask of two bits", intel_update(SIG, 0x01, 9), intel_update(SIG, 0x04, 3),
		 intel_update(SIG, 0x05, 6)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.how);
		std::vector<const u8 *> list(MAX_UCODE_COUNT);
		list[0] = c.first.data();
		list[1] = c.second.data();
		unsigned int count = 2;
		EXPECT_TRUE(intel_merge_kept(count, c.update.data(), [&](unsigned i) { return list[i]; },
					     [&](unsigned i, const u8 *u) { list[i] = u; }));
		EXPECT_EQ(count, 2u);
		EXPECT_EQ(list[0], c.first.data());
		EXPECT_EQ(list[1], c.update.data());
	}
}

TEST(IntelEarly, FamilyAndModelOfSignatures)
{
	EXPECT_EQ(x86_family(SIG), 6u);
	EXPECT_EQ(x86_model(SIG), 0x3au);
	EXPECT_EQ(x86_family(0x00100f22), 0x10u);
	EXPECT_EQ(x86_model(0x00100f22), 0x2u); // no extended model outside 6 and 15
	EXPECT_EQ(x86_model(0x00000f43), 0x4u);
	EXPECT_TRUE(intel_matches_family_model(intel_update(0x306a8, 1, 1).data(), SIG));
	EXPECT_FALSE(intel_matches_family_model(intel_update(0x306c3, 1, 1).data(), SIG));
	EXPECT_TRUE(intel_matches_family_model(intel_update(0x306c3, 1, 1, 16, {{0x306a2, 4}}).data(), SIG));
}

TEST(IntelNames, FirmwareNameAndDate)
{
	char name[INTEL_FW_NAME_LEN];
	intel_firmware_name(name, 6, 0x3a, 9);
	EXPECT_STREQ(name, "intel-ucode/06-3a-09");
	const intel_date d = intel_update_date(0x03152013);
	EXPECT_EQ(d.year, 0x2013u);
	EXPECT_EQ(d.month, 0x03u);
	EXPECT_EQ(d.day, 0x15u);
}

namespace {

struct Patch {
	u16 equiv;
	u32 patch_id;
	u32 size = 256;
	u32 nb = 0;
};

Bytes section(u32 type, const Bytes &body)
{
	Bytes b(8);
	put32(b, 0, type);
	put32(b, 4, u32(body.size()));
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

Bytes patch_body(const Patch &p)
{
	Bytes b(p.size, 0xcc);
	microcode_header_amd h{};
	h.patch_id = p.patch_id;
	h.processor_rev_id = p.equiv;
	h.nb_dev_id = p.nb;
	std::memcpy(b.data(), &h, std::min<size_t>(sizeof(h), b.size()));
	return b;
}

// A container: magic, a table of (signature, id) and patches.
Bytes container(std::vector<std::pair<u32, u16>> table, std::vector<Patch> patches)
{
	Bytes t;
	for (auto [sig, id] : table) {
		Bytes e(16, 0);
		put32(e, 0, sig);
		e[12] = u8(id);
		e[13] = u8(id >> 8);
		t.insert(t.end(), e.begin(), e.end());
	}
	t.resize(t.size() + 16, 0); // the ending entry
	Bytes b(4);
	put32(b, 0, UCODE_MAGIC);
	b = cat({b, section(0, t)});
	for (const Patch &p : patches)
		b = cat({b, section(1, patch_body(p))});
	return b;
}

struct Sink {
	int tables = 0;
	std::vector<std::pair<u16, u32>> added;
	std::vector<std::pair<AmdFault, u32>> faults;
	bool table(const u8 *, u64) { return ++tables > 0; }
	bool patch(const u8 *p, u64)
	{
		const auto h = load<microcode_header_amd>(p);
		added.push_back({h.processor_rev_id, h.patch_id});
		return true;
	}
	void report(AmdFault f, u32 v) { faults.push_back({f, v}); }
};

constexpr u32 FAM10 = 0x00100f22, FAM15 = 0x00600f12;

} // namespace

TEST(AmdTable, EquivalenceLookupAndFamily)
{
	const Bytes c = container({{FAM10, 0x1022}, {FAM15, 0x6012}}, {});
	const u8 *t = c.data() + 12;
	const u64 len = get32(c, 8);
	EXPECT_EQ(find_equiv_id(t, len, FAM10), 0x1022);
	EXPECT_EQ(find_equiv_id(t, len, FAM15), 0x6012);
	EXPECT_EQ(find_equiv_id(t, len, 0x1234), 0);
	EXPECT_EQ(equiv_id_family(t, len, 0x1022), 0x10u);
	EXPECT_EQ(equiv_id_family(t, len, 0x6012), 0x15u);
	EXPECT_EQ(equiv_id_family(t, len, 0x9999), 0u);
	// A table without its ending entry stops at its end.
	EXPECT_EQ(find_equiv_id(t, 16, FAM15), 0);
}

TEST(AmdParse, PatchesOfTheFamilyPassOthersAreSkipped)
{
	const Bytes c = container({{FAM10, 0x1022}, {FAM15, 0x6012}},
				  {{0x1022, 0x10000c4}, {0x6012, 0x6000822}, {0x1022, 0x10000d0}, {0x7777, 1}});
	Sink s;
	EXPECT_EQ(amd_parse_container(c.data(), c.size(), 0x10, s), UCODE_OK);
	EXPECT_EQ(s.tables, 1);
	ASSERT_EQ(s.added.size(), 2u);
	EXPECT_EQ(s.added[1].second, 0x10000d0u);
	ASSERT_EQ(s.faults.size(), 1u);
	EXPECT_EQ(s.faults[0].first, AmdFault::no_family);
	EXPECT_EQ(s.faults[0].second, 0x7777u);
}

TEST(AmdParse, ChipsetSpecificPatchIsSkippedTheRestLoads)
{
	const Bytes c = container({{FAM10, 0x1022}}, {{0x1022, 0x10000c4, 256, 0x1234}, {0x1022, 0x10000c5}});
	Sink s;
	EXPECT_EQ(amd_parse_container(c.data(), c.size(), 0x10, s), UCODE_OK);
	ASSERT_EQ(s.added.size(), 1u);
	EXPECT_EQ(s.added[0].second, 0x10000c5u);
	ASSERT_EQ(s.faults.size(), 1u);
	EXPECT_EQ(s.faults[0].first, AmdFault::chipset_specific);
	EXPECT_EQ(s.faults[0].second, 0x10000c4u);
}

TEST(AmdParse, SizeLimitsByFamily)
{
	EXPECT_EQ(amd_patch_size_limit(0x14), 1824u);
	EXPECT_EQ(amd_patch_size_limit(0x15), 4096u);
	EXPECT_EQ(amd_patch_size_limit(0x16), 3458u);
	EXPECT_EQ(amd_patch_size_limit(0x10), 2048u);
	const Bytes c = container({{FAM10, 0x1022}}, {{0x1022, 1, 2049}, {0x1022, 2, 2048}});
	Sink s;
	EXPECT_EQ(amd_parse_container(c.data(), c.size(), 0x10, s), UCODE_OK);
	ASSERT_EQ(s.added.size(), 1u);
	EXPECT_EQ(s.added[0].second, 2u);
	ASSERT_EQ(s.faults.size(), 2u);
	EXPECT_EQ(s.faults[0].first, AmdFault::size_over_limit);
	EXPECT_EQ(s.faults[1].first, AmdFault::size_mismatch);
}

TEST(AmdParse, BadSectionsFailTheParse)
{
	Sink s;
	Bytes c = container({{FAM10, 0x1022}}, {{0x1022, 1}});
	Bytes bad_type = c;
	put32(bad_type, 4, 1);
	EXPECT_EQ(amd_parse_container(bad_type.data(), bad_type.size(), 0x10, s), UCODE_ERROR);
	Bytes empty = c;
	put32(empty, 8, 0);
	EXPECT_EQ(amd_parse_container(empty.data(), empty.size(), 0x10, s), UCODE_ERROR);
	Bytes no_patch = c;
	put32(no_patch, 12 + 32, 2);
	EXPECT_EQ(amd_parse_container(no_patch.data(), no_patch.size(), 0x10, s), UCODE_ERROR);
	EXPECT_EQ(s.faults[0].first, AmdFault::bad_table_section);
	EXPECT_EQ(s.faults[2].first, AmdFault::bad_patch_type);
	EXPECT_TRUE(s.added.empty());
}

TEST(AmdParse, DeclaredSizesPastTheDataAreNeverFollowed)
{
	// A patch of another family whose size claims far more than is left,
	// a table longer than the file, and a truncated patch header.
	Bytes c = container({{FAM10, 0x1022}, {FAM15, 0x6012}}, {{0x6012, 1}, {0x1022, 2}});
	put32(c, 12 + 48 + 4, 0xfffffff0);
	Sink s;
	EXPECT_EQ(amd_parse_container(c.data(), c.size(), 0x10, s), UCODE_OK);
	EXPECT_TRUE(s.added.empty());
	Bytes long_table = c;
	put32(long_table, 8, 0x10000000);
	EXPECT_EQ(amd_parse_container(long_table.data(), long_table.size(), 0x10, s), UCODE_ERROR);
	Bytes cut = container({{FAM10, 0x1022}}, {{0x1022, 2}});
	cut.resize(cut.size() - 256 + 20);
	Sink t;
	EXPECT_EQ(amd_parse_container(cut.data(), cut.size(), 0x10, t), UCODE_OK);
	EXPECT_TRUE(t.added.empty());
	// A patch smaller than its own header is a size mismatch.
	Bytes tiny = container({{FAM10, 0x1022}}, {{0x1022, 3, 64}});
	put32(tiny, 12 + 32 + 4, 40);
	tiny.resize(tiny.size() - 24);
	tiny.resize(tiny.size() + 64, 0);
	Sink u;
	amd_parse_container(tiny.data(), tiny.size(), 0x10, u);
	EXPECT_TRUE(u.added.empty());
}

TEST(AmdCache, HigherPatchIdReplaces)
{
	EXPECT_TRUE(amd_patch_replaces(0x10000c4, 0x10000d0));
	EXPECT_FALSE(amd_patch_replaces(0x10000d0, 0x10000d0));
	EXPECT_FALSE(amd_patch_replaces(0x10000d0, 0x10000c4));
}

TEST(AmdNames, LegacyBelowFamily15)
{
	char name[AMD_FW_NAME_LEN];
	amd_firmware_name(name, 0x10);
	EXPECT_STREQ(name, "amd-ucode/microcode_amd.bin");
	amd_firmware_name(name, 0x15);
	EXPECT_STREQ(name, "amd-ucode/microcode_amd_fam15h.bin");
	amd_firmware_name(name, 0x16);
	EXPECT_STREQ(name, "amd-ucode/microcode_amd_fam16h.bin");
}

TEST(AmdEarly, ScanFindsTheMatchingContainerAmongSeveral)
{
	const Bytes a = container({{FAM15, 0x6012}}, {{0x6012, 0x6000822}});
	const Bytes b = container({{FAM10, 0x1022}}, {{0x1022, 0x10000c4}, {0x1022, 0x10000d0, 5000}});
	const Bytes file = cat({a, b});
	amd_early_match m{};
	ASSERT_TRUE(amd_find_early_container(file.data(), file.size(), FAM10, m));
	EXPECT_EQ(m.offset, a.size());
	EXPECT_EQ(m.equiv_id, 0x1022);
	// The 5000-byte section is not counted with the container.
	EXPECT_EQ(m.size, 12 + 32 + 8 + 256u);
	std::vector<u32> ids;
	amd_for_each_early_patch(file.data() + m.offset, m.size,
				 [&](const u8 *p, u64) { ids.push_back(load<microcode_header_amd>(p).patch_id); });
	EXPECT_EQ(ids, std::vector<u32>{0x10000c4});
	EXPECT_FALSE(amd_find_early_container(file.data(), file.size(), 0x12345, m));
	Bytes bad = file;
	put32(bad, 0, 0x12345678);
	EXPECT_FALSE(amd_find_early_container(bad.data(), bad.size(), FAM10, m));
	// A section size that runs past the file ends the scan.
	Bytes runaway = file;
	put32(runaway, 12 + 32 + 4, 0xffffff00);
	EXPECT_FALSE(amd_find_early_container(runaway.data(), runaway.size(), FAM10, m));
}
