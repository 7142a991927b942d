// The fast hashes with the CRC32C instruction, on processors with SSE4.2.
// The instruction works on general registers: no vector state is touched.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <varno/hash.h>
#include <varno/string.h>

namespace {

u32 crc32c_u32(u32 crc, u32 value)
{
	asm("crc32l %1, %0" : "+r"(crc) : "rm"(value));
	return crc;
}

// Whole 32-bit words in turn; a tail of 1 to 3 bytes is packed little-
// endian into one more word (missing bytes 0).
u32 intel_crc4_2_hash(const void *data, u32 len, u32 seed)
{
	const auto *p = static_cast<const unsigned char *>(data);
	u32 crc = seed;
	for (; len >= 4; len -= 4, p += 4) {
		u32 word;
		memcpy(&word, p, 4);
		crc = crc32c_u32(crc, word);
	}
	if (len) {
		u32 tail = 0;
		memcpy(&tail, p, len);
		crc = crc32c_u32(crc, tail);
	}
	return crc;
}

u32 intel_crc4_2_hash2(const u32 *data, u32 len, u32 seed)
{
	u32 crc = seed;
	for (u32 i = 0; i < len; i++)
		crc = crc32c_u32(crc, data[i]);
	return crc;
}

} // namespace

extern "C" void setup_arch_fast_hash(struct fast_hash_ops *ops)
{
	if (boot_cpu_has(X86_FEATURE_XMM4_2)) {
		ops->hash = intel_crc4_2_hash;
		ops->hash2 = intel_crc4_2_hash2;
	}
}
