// Placing the real-mode blob: on a fake blob with its own relocation list,
// every relocated header field is its blob offset plus the base, the
// reboot selector stays 8, segment words get base / 16, a list that runs
// past itself or the copy is refused, and the trampoline's EFER never
// carries the long-mode-active bit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/realmode.h>

namespace {

constexpr size_t BLOB_SIZE = 0x5000;
constexpr u32 SEGMENT_WORD = 0x1002;

// A header whose relocated fields hold distinct offsets, one segment word
// in the code, and the list naming them.
struct FakeBlob {
	std::vector<u8> bytes = std::vector<u8>(BLOB_SIZE, 0);
	std::vector<u32> relocs;
	struct real_mode_header offsets{0x1000, 0x1f36, 0x1000, 0x4014, 0x4000, 0x3000, 0x11d0, 0x2010, 0x1ee0,
				 REAL_MODE_RESTART_SEG};

	FakeBlob()
	{
		std::memcpy(bytes.data(), &offsets, sizeof(offsets));
		relocs = {1, SEGMENT_WORD, 9};
		for (u32 field = 0; field < 9; field++)
			relocs.push_back(field * 4);
	}
	const struct real_mode_header &header() const
	{
		return *reinterpret_cast<const struct real_mode_header *>(bytes.data());
	}
};

TEST(RealModeRelocation, HeaderFieldsAreOffsetPlusBaseAndTheSelectorStays)
{
	const u32 bases[] = {0x0u, 0x8000u, 0x9a000u, 0x90000u};
	for (u32 base : bases) {
		FakeBlob blob;
		ASSERT_TRUE(real_mode_relocate(blob.bytes.data(), blob.bytes.size(), blob.relocs.data(),
					       blob.relocs.size(), base));
		const u32 *before = reinterpret_cast<const u32 *>(&blob.offsets);
		const u32 *after = reinterpret_cast<const u32 *>(&blob.header());
		for (int field = 0; field < 9; field++)
			EXPECT_EQ(after[field], before[field] + base) << "field " << field << " base " << base;
		EXPECT_EQ(blob.header().machine_real_restart_seg, REAL_MODE_RESTART_SEG);
		u16 segment;
		std::memcpy(&segment, blob.bytes.data() + SEGMENT_WORD, 2);
		EXPECT_EQ(segment, base >> 4);
	}
}

TEST(RealModeRelocation, BadListsAreRefused)
{
	struct {
		const char *what;
		std::vector<u32> relocs;
	} cases[] = {
		{"empty list", {}},
		{"no 32-bit group", {0}},
		{"16-bit count past the list", {3, 0x10}},
		{"32-bit count past the list", {0, 2, 0x10}},
		{"16-bit word past the copy", {1, BLOB_SIZE - 1, 0}},
		{"32-bit word past the copy", {0, 1, BLOB_SIZE - 3}},
		{"offset far past the copy", {0, 1, 0xffffffffu}},
	};
	for (auto &c : cases) {
		FakeBlob blob;
		EXPECT_FALSE(real_mode_relocate(blob.bytes.data(), blob.bytes.size(), c.relocs.data(),
						c.relocs.size(), 0x9a000))
			<< c.what;
	}
}

TEST(RealModeRelocation, TrampolineEferNeverHasLongModeActive)
{
	constexpr u64 LMA = 1ULL << 10, LME = 1ULL << 8, NX = 1ULL << 11, SCE = 1;
	const u64 values[] = {LMA | LME | NX | SCE, LME | NX, LMA, 0ULL, ~0ULL};
	for (u64 efer : values) {
		trampoline_header th{};
		real_mode_fill_trampoline(&th, 0xffffffff81000000ULL, efer, 0x6b0);
		EXPECT_EQ(th.efer & LMA, 0u) << efer;
		EXPECT_EQ(th.efer | LMA, efer | LMA) << efer;
		EXPECT_EQ(th.start, 0xffffffff81000000ULL);
		EXPECT_EQ(th.cr4, 0x6b0u);
	}
}

} // namespace
