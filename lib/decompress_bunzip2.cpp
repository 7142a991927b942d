// bzip2 decoder: Huffman-coded move-to-front symbols with zero-run codes,
// an inverse Burrows-Wheeler transform per block, and a final run-length
// stage; every block's CRC and the stream's combined CRC are checked.
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/types.h>
#include <varno/vmalloc.h>

namespace {

constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNA = 0;
constexpr int SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;
constexpr unsigned long IOBUF_SIZE = 4096;

struct group_data {
	// limit[len]: the largest code of that length; base[len]: the index
	// in permute of the smallest code of that length minus that code.
	int limit[MAX_HUFCODE_BITS + 1];
	int base[MAX_HUFCODE_BITS];
	int permute[MAX_SYMBOLS];
	int minLen, maxLen;
};

struct bunzip_data {
	// The final run-length stage, resumable across output chunks.
	int writeCopies, writePos, writeRunCountdown, writeCount, writeCurrent;
	decompress_fill_fn fill;
	long inbufCount, inbufPos;
	unsigned char *inbuf;
	// Up to 39 bits are held between calls.
	unsigned inbufBitCount;
	uint64_t inbufBits;
	uint32_t crc32Table[256];
	uint32_t headerCRC, totalCRC, writeCRC;
	uint32_t *dbuf;
	unsigned dbufSize;
	unsigned char selectors[MAX_SELECTORS];
	group_data groups[MAX_GROUPS];
	int io_error;
	int byteCount[256];
	unsigned char symToByte[256], mtfSymbol[256];
};

long nofill(void *, unsigned long)
{
	return -1;
}

// The next bits_wanted bits (at most 32) of the input, most significant
// first. At the end of the input io_error is set and zeros are returned.
unsigned get_bits(bunzip_data *bd, int bits_wanted)
{
	while (bd->inbufBitCount < static_cast<unsigned>(bits_wanted)) {
		if (bd->inbufPos == bd->inbufCount) {
			if (bd->io_error)
				return 0;
			long got = bd->fill(bd->inbuf, IOBUF_SIZE);
			if (got <= 0) {
				bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
				return 0;
			}
			bd->inbufCount = got;
			bd->inbufPos = 0;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}
	bd->inbufBitCount -= static_cast<unsigned>(bits_wanted);
	return static_cast<unsigned>((bd->inbufBits >> bd->inbufBitCount) &
				     ((1ull << bits_wanted) - 1));
}

// What the header of a block gives the rest of its decoding.
struct block_header {
	unsigned origPtr;   // where the inverse transform starts
	int symCount;       // byte values that occur
	int nGroups;        // Huffman tables
	int nSelectors;     // table choices, one per GROUP_SIZE symbols
};

// The block magic, its CRC and the start of the inverse transform.
inline int read_block_start(bunzip_data *bd, block_header *h)
{
	unsigned i = get_bits(bd, 24);
	unsigned j = get_bits(bd, 24);
	bd->headerCRC = get_bits(bd, 32);
	if (bd->io_error)
		return bd->io_error;
	if (i == 0x177245 && j == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (i != 0x314159 || j != 0x265359)
		return RETVAL_NOT_BZIP_DATA;
	if (get_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	h->origPtr = get_bits(bd, 24);
	if (h->origPtr >= bd->dbufSize)
		return RETVAL_DATA_ERROR;
	return RETVAL_OK;
}

// Which byte values occur: 16 ranges of 16, each present range with its
// own bit map.
inline int read_symbol_map(bunzip_data *bd, block_header *h)
{
	unsigned used = get_bits(bd, 16);
	int symCount = 0;
	for (int r = 0; r < 16; r++) {
		if (used & (0x8000u >> r)) {
			unsigned k = get_bits(bd, 16);
			for (int b = 0; b < 16; b++)
				if (k & (0x8000u >> b))
					bd->symToByte[symCount++] = static_cast<unsigned char>(r * 16 + b);
		}
	}
	h->symCount = symCount;
	return bd->io_error;
}

// The selectors, move-to-front coded as unary numbers.
inline int read_selectors(bunzip_data *bd, block_header *h)
{
	h->nGroups = static_cast<int>(get_bits(bd, 3));
	if (h->nGroups < 2 || h->nGroups > MAX_GROUPS)
		return RETVAL_DATA_ERROR;
	h->nSelectors = static_cast<int>(get_bits(bd, 15));
	if (!h->nSelectors)
		return RETVAL_DATA_ERROR;

	unsigned char mtfGroup[MAX_GROUPS];
	for (int g = 0; g < h->nGroups; g++)
		mtfGroup[g] = static_cast<unsigned char>(g);
	for (int s = 0; s < h->nSelectors; s++) {
		int k = 0;
		while (get_bits(bd, 1)) {
			if (++k >= h->nGroups)
				return RETVAL_DATA_ERROR;
		}
		if (bd->io_error)
			return bd->io_error;
		unsigned char v = mtfGroup[k];
		for (; k > 0; k--)
			mtfGroup[k] = mtfGroup[k - 1];
		mtfGroup[0] = v;
		bd->selectors[s] = v;
	}
	return RETVAL_OK;
}

// The canonical decoding table of one group from its code lengths.
inline void make_decoding_table(group_data *hufGroup, const unsigned char *length, int symTotal)
{
	int minLen = 32, maxLen = 0;
	for (int s = 0; s < symTotal; s++) {
		if (length[s] > maxLen)
			maxLen = length[s];
		if (length[s] < minLen)
			minLen = length[s];
	}
	hufGroup->minLen = minLen;
	hufGroup->maxLen = maxLen;
	int pp = 0;
	int code = 0;
	for (int l = minLen; l <= maxLen; l++) {
		int first = pp;
		for (int s = 0; s < symTotal; s++)
			if (length[s] == l)
				hufGroup->permute[pp++] = s;
		int n = pp - first;
		hufGroup->base[l - 1] = first - code;
		hufGroup->limit[l] = code + n - 1;
		code = (code + n) << 1;
	}
}

// The code lengths of each group, delta coded, and the decoding tables
// made from them.
inline int read_huffman_tables(bunzip_data *bd, const block_header *h)
{
	int symTotal = h->symCount + 2;
	for (int g = 0; g < h->nGroups; g++) {
		unsigned char length[MAX_SYMBOLS];
		int len = static_cast<int>(get_bits(bd, 5));
		for (int s = 0; s < symTotal; s++) {
			for (;;) {
				if (len < 1 || len > MAX_HUFCODE_BITS)
					return RETVAL_DATA_ERROR;
				if (!get_bits(bd, 1))
					break;
				len += get_bits(bd, 1) ? -1 : 1;
				if (bd->io_error)
					return bd->io_error;
			}
			length[s] = static_cast<unsigned char>(len);
		}
		if (bd->io_error)
			return bd->io_error;
		make_decoding_table(&bd->groups[g], length, symTotal);
	}
	return RETVAL_OK;
}

// The symbols: zero runs, move-to-front indices and the end mark, decoded
// into dbuf. Returns the count of bytes or an error.
inline int decode_symbols(bunzip_data *bd, const block_header *h)
{
	uint32_t *dbuf = bd->dbuf;
	const unsigned dbufSize = bd->dbufSize;
	const int symTotal = h->symCount + 2;
	unsigned char uc;

	for (int k = 0; k < 256; k++) {
		bd->byteCount[k] = 0;
		bd->mtfSymbol[k] = static_cast<unsigned char>(k);
	}
	unsigned dbufCount = 0;
	unsigned runPos = 0;
	unsigned runLength = 0;
	int selector = 0;
	int groupCount = 0;
	group_data *hufGroup = nullptr;
	for (;;) {
		if (!groupCount--) {
			if (selector >= h->nSelectors)
				return RETVAL_DATA_ERROR;
			hufGroup = &bd->groups[bd->selectors[selector++]];
			groupCount = GROUP_SIZE - 1;
		}
		int l = hufGroup->minLen;
		int code = static_cast<int>(get_bits(bd, l));
		while (code > hufGroup->limit[l]) {
			if (++l > hufGroup->maxLen)
				return RETVAL_DATA_ERROR;
			code = (code << 1) | static_cast<int>(get_bits(bd, 1));
		}
		if (bd->io_error)
			return bd->io_error;
		int idx = hufGroup->base[l - 1] + code;
		if (idx < 0 || idx >= symTotal)
			return RETVAL_DATA_ERROR;
		int nextSym = hufGroup->permute[idx];

		if (nextSym == SYMBOL_RUNA || nextSym == SYMBOL_RUNB) {
			// Zero runs in bijective base 2.
			if (!runPos) {
				runPos = 1;
				runLength = 0;
			}
			if (runPos > dbufSize)
				return RETVAL_DATA_ERROR;
			runLength += (nextSym == SYMBOL_RUNA) ? runPos : 2 * runPos;
			if (runLength > dbufSize)
				return RETVAL_DATA_ERROR;
			runPos <<= 1;
			continue;
		}
		if (runPos) {
			runPos = 0;
			if (dbufCount + runLength > dbufSize)
				return RETVAL_DATA_ERROR;
			uc = bd->symToByte[bd->mtfSymbol[0]];
			bd->byteCount[uc] += static_cast<int>(runLength);
			while (runLength--)
				dbuf[dbufCount++] = uc;
		}
		if (nextSym > h->symCount)
			return static_cast<int>(dbufCount); // the end of the block
		if (dbufCount >= dbufSize)
			return RETVAL_DATA_ERROR;
		int k = nextSym - 1;
		unsigned char v = bd->mtfSymbol[k];
		for (; k > 0; k--)
			bd->mtfSymbol[k] = bd->mtfSymbol[k - 1];
		bd->mtfSymbol[0] = v;
		uc = bd->symToByte[v];
		bd->byteCount[uc]++;
		dbuf[dbufCount++] = uc;
	}
}

// The inverse transform: link every position to its successor, and set
// the run-length stage up at the start of the block.
inline void start_output(bunzip_data *bd, unsigned origPtr, unsigned dbufCount)
{
	uint32_t *dbuf = bd->dbuf;
	int sum = 0;
	for (int k = 0; k < 256; k++) {
		int c = bd->byteCount[k];
		bd->byteCount[k] = sum;
		sum += c;
	}
	for (unsigned k = 0; k < dbufCount; k++) {
		unsigned char uc = static_cast<unsigned char>(dbuf[k] & 0xff);
		dbuf[bd->byteCount[uc]++] |= k << 8;
	}

	unsigned pos = dbuf[origPtr] >> 8;
	bd->writePos = static_cast<int>(pos);
	bd->writeCurrent = -1;
	bd->writeCount = static_cast<int>(dbufCount);
	bd->writeRunCountdown = 5;
	bd->writeCopies = 0;
	bd->writeCRC = 0xffffffff;
}

// Reads one block into dbuf; returns 0, RETVAL_LAST_BLOCK at the end of the
// stream, or an error.
int get_next_block(bunzip_data *bd)
{
	if (bd->io_error)
		return bd->io_error;

	block_header h;
	int ret = read_block_start(bd, &h);
	if (ret == RETVAL_OK)
		ret = read_symbol_map(bd, &h);
	if (ret == RETVAL_OK)
		ret = read_selectors(bd, &h);
	if (ret == RETVAL_OK)
		ret = read_huffman_tables(bd, &h);
	if (ret != RETVAL_OK)
		return ret;

	const int dbufCount = decode_symbols(bd, &h);
	if (dbufCount < 0)
		return dbufCount;
	if (h.origPtr >= static_cast<unsigned>(dbufCount))
		return RETVAL_DATA_ERROR;
	start_output(bd, h.origPtr, static_cast<unsigned>(dbufCount));
	return RETVAL_OK;
}

// Produces up to len bytes of output into outbuf; returns the count, 0 at
// the end of the stream, or an error.
int read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len)
{
	const uint32_t *dbuf = bd->dbuf;
	int gotcount = 0;

	if (bd->writeCount < 0)
		return bd->writeCount;

	for (;;) {
		// Repeats of the current byte still pending.
		while (bd->writeCopies > 0) {
			if (gotcount >= len)
				return gotcount;
			outbuf[gotcount++] = static_cast<unsigned char>(bd->writeCurrent);
			bd->writeCRC = (bd->writeCRC << 8) ^
				       bd->crc32Table[(bd->writeCRC >> 24) ^ static_cast<unsigned>(bd->writeCurrent)];
			bd->writeCopies--;
		}
		if (bd->writeCount-- > 0) {
			unsigned pos = static_cast<unsigned>(bd->writePos);
			int current = static_cast<int>(dbuf[pos] & 0xff);
			bd->writePos = static_cast<int>(dbuf[pos] >> 8);
			// Four equal bytes are followed by a repeat count.
			if (--bd->writeRunCountdown == 0) {
				bd->writeCopies = current;
				bd->writeRunCountdown = 5;
				continue;
			}
			if (current != bd->writeCurrent)
				bd->writeRunCountdown = 4;
			bd->writeCurrent = current;
			bd->writeCopies = 1;
			continue;
		}

		// The block is done: check its CRC and fold it into the total.
		bd->writeCRC = ~bd->writeCRC;
		bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
		if (bd->writeCRC != bd->headerCRC) {
			bd->totalCRC = bd->headerCRC + 1;
			return RETVAL_LAST_BLOCK;
		}

		int r = get_next_block(bd);
		if (r) {
			bd->writeCount = r;
			return gotcount ? gotcount : r;
		}
	}
}

int start_bunzip(bunzip_data **bdp, unsigned char *inbuf, long len, decompress_fill_fn fill)
{
	bunzip_data *bd = static_cast<bunzip_data *>(vmalloc(sizeof(bunzip_data)));
	if (!bd)
		return RETVAL_OUT_OF_MEMORY;
	memset(bd, 0, sizeof(*bd));
	*bdp = bd;
	bd->inbuf = inbuf;
	bd->inbufCount = len;
	bd->fill = fill ? fill : nofill;

	for (unsigned i = 0; i < 256; i++) {
		uint32_t c = i << 24;
		for (int j = 8; j; j--)
			c = (c & 0x80000000) ? (c << 1) ^ 0x04c11db7 : (c << 1);
		bd->crc32Table[i] = c;
	}

	// "BZh" and the block-size digit in one big-endian word.
	unsigned i = get_bits(bd, 32);
	if (bd->io_error)
		return bd->io_error;
	if ((i & 0xffffff00u) != ((static_cast<unsigned>('B') << 24) | ('Z' << 16) | ('h' << 8)))
		return RETVAL_NOT_BZIP_DATA;
	unsigned digit = (i & 0xff) - '0';
	if (digit < 1 || digit > 9)
		return RETVAL_NOT_BZIP_DATA;
	bd->dbufSize = 100000 * digit;
	bd->dbuf = static_cast<uint32_t *>(vmalloc(bd->dbufSize * sizeof(uint32_t)));
	if (!bd->dbuf)
		return RETVAL_OUT_OF_MEMORY;
	return RETVAL_OK;
}

} // namespace

extern "C" int bunzip2(unsigned char *buf, long len, decompress_fill_fn fill,
		       decompress_flush_fn flush, unsigned char *outbuf, long *pos,
		       decompress_error_fn error)
{
	if (flush)
		outbuf = static_cast<unsigned char *>(kmalloc(IOBUF_SIZE, GFP_KERNEL));
	if (!outbuf) {
		error("Could not allocate output buffer");
		return RETVAL_OUT_OF_MEMORY;
	}
	unsigned char *const flush_buf = outbuf;
	ScopeExit free_out([&] {
		if (flush)
			kfree(flush_buf);
	});

	unsigned char *inbuf = buf;
	if (!buf) {
		inbuf = static_cast<unsigned char *>(kmalloc(IOBUF_SIZE, GFP_KERNEL));
		if (!inbuf) {
			error("Could not allocate input buffer");
			return RETVAL_OUT_OF_MEMORY;
		}
		len = 0;
	}
	ScopeExit free_in([&] {
		if (!buf)
			kfree(inbuf);
	});

	bunzip_data *bd = nullptr;
	ScopeExit free_state([&] {
		if (bd) {
			vfree(bd->dbuf);
			vfree(bd);
		}
	});
	int i = start_bunzip(&bd, inbuf, len, fill);
	if (!i) {
		// The first block.
		i = get_next_block(bd);
		if (i == RETVAL_LAST_BLOCK) {
			// An empty stream: only the end mark and combined CRC.
			i = RETVAL_OK;
			bd->writeCount = RETVAL_LAST_BLOCK;
		} else if (i) {
			bd->writeCount = i;
		}
		if (!i) {
			for (;;) {
				i = read_bunzip(bd, outbuf, static_cast<int>(IOBUF_SIZE));
				if (i <= 0)
					break;
				if (!flush) {
					outbuf += i;
				} else if (flush(outbuf, static_cast<unsigned long>(i)) != i) {
					i = RETVAL_UNEXPECTED_OUTPUT_EOF;
					break;
				}
			}
		}
	}
	// A stream ends with its combined CRC, which must match.
	if (i == RETVAL_LAST_BLOCK) {
		if (bd->headerCRC == bd->totalCRC)
			i = RETVAL_OK;
		else
			error("Data integrity error when decompressing.");
	}
	// The other failures carry no text: the result tells them apart.
	if (i == RETVAL_UNEXPECTED_OUTPUT_EOF)
		error("Compressed file ends unexpectedly");
	// Whole bytes still held in the bit reservoir were not consumed.
	if (bd && pos)
		*pos = bd->inbufPos - static_cast<long>(bd->inbufBitCount / 8);
	return i == RETVAL_LAST_BLOCK ? -1 : i;
}
