// LZMA decoder for the legacy single-file container: a 13-byte header
// (properties, dictionary size, uncompressed size) and a range-coded
// LZMA stream.
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/types.h>
#include <varno/vmalloc.h>

namespace {

constexpr unsigned long LZMA_IOBUF_SIZE = 64 * 1024;

// The probability model: adaptive 11-bit probabilities in one array.
constexpr int NUM_BIT_MODEL_TOTAL_BITS = 11;
constexpr uint16_t BIT_MODEL_TOTAL = 1 << NUM_BIT_MODEL_TOTAL_BITS;
constexpr int NUM_MOVE_BITS = 5;
constexpr uint32_t TOP_VALUE = 1u << 24;

constexpr int NUM_STATES = 12;
constexpr int NUM_POS_BITS_MAX = 4;
constexpr int NUM_LEN_TO_POS_STATES = 4;
constexpr int NUM_POS_SLOT_BITS = 6;
constexpr int START_POS_MODEL_INDEX = 4;
constexpr int END_POS_MODEL_INDEX = 14;
constexpr int NUM_FULL_DISTANCES = 1 << (END_POS_MODEL_INDEX >> 1);
constexpr int NUM_ALIGN_BITS = 4;
constexpr int MATCH_MIN_LEN = 2;

// Length coder: choice, choice 2, 16 low and 16 middle trees of 3 bits, one
// high tree of 8 bits.
constexpr int LEN_CHOICE = 0;
constexpr int LEN_CHOICE_2 = 1;
constexpr int LEN_LOW = 2;
constexpr int LEN_MID = LEN_LOW + (1 << NUM_POS_BITS_MAX) * 8;
constexpr int LEN_HIGH = LEN_MID + (1 << NUM_POS_BITS_MAX) * 8;
constexpr int NUM_LEN_PROBS = LEN_HIGH + 256;

constexpr int IS_MATCH = 0;
constexpr int IS_REP = IS_MATCH + (NUM_STATES << NUM_POS_BITS_MAX);
constexpr int IS_REP_G0 = IS_REP + NUM_STATES;
constexpr int IS_REP_G1 = IS_REP_G0 + NUM_STATES;
constexpr int IS_REP_G2 = IS_REP_G1 + NUM_STATES;
constexpr int IS_REP_0_LONG = IS_REP_G2 + NUM_STATES;
constexpr int POS_SLOT = IS_REP_0_LONG + (NUM_STATES << NUM_POS_BITS_MAX);
constexpr int SPEC_POS = POS_SLOT + (NUM_LEN_TO_POS_STATES << NUM_POS_SLOT_BITS);
constexpr int ALIGN = SPEC_POS + NUM_FULL_DISTANCES - END_POS_MODEL_INDEX;
constexpr int LEN_CODER = ALIGN + (1 << NUM_ALIGN_BITS);
constexpr int REP_LEN_CODER = LEN_CODER + NUM_LEN_PROBS;
constexpr int LITERAL = REP_LEN_CODER + NUM_LEN_PROBS;
static_assert(LITERAL == 1846);

long nofill(void *, unsigned long)
{
	return -1;
}

struct rc {
	decompress_fill_fn fill;
	unsigned char *buffer;
	unsigned char *ptr;
	unsigned char *end;
	long consumed; // bytes of input taken before the current buffer
	uint32_t code;
	uint32_t range;
	bool eof;
	decompress_error_fn error;

	unsigned char next_byte()
	{
		if (ptr == end) {
			if (eof)
				return 0;
			consumed += end - buffer;
			long got = fill(buffer, LZMA_IOBUF_SIZE);
			if (got <= 0) {
				// Decoding stale input would be worse than stopping.
				eof = true;
				error("unexpected EOF");
				ptr = end = buffer;
				return 0;
			}
			ptr = buffer;
			end = buffer + got;
		}
		return *ptr++;
	}

	long position() const
	{
		return consumed + (ptr - buffer);
	}

	void init()
	{
		code = 0;
		range = 0xffffffff;
		for (int i = 0; i < 5; i++)
			code = (code << 8) | next_byte();
	}

	void normalize()
	{
		if (range < TOP_VALUE) {
			range <<= 8;
			code = (code << 8) | next_byte();
		}
	}

	unsigned bit(uint16_t *p)
	{
		uint32_t bound = (range >> NUM_BIT_MODEL_TOTAL_BITS) * *p;
		unsigned b;
		if (code < bound) {
			range = bound;
			*p = static_cast<uint16_t>(*p + ((BIT_MODEL_TOTAL - *p) >> NUM_MOVE_BITS));
			b = 0;
		} else {
			range -= bound;
			code -= bound;
			*p = static_cast<uint16_t>(*p - (*p >> NUM_MOVE_BITS));
			b = 1;
		}
		normalize();
		return b;
	}

	unsigned direct_bits(int num)
	{
		unsigned res = 0;
		while (num--) {
			range >>= 1;
			unsigned b = code >= range;
			if (b)
				code -= range;
			res = (res << 1) | b;
			normalize();
		}
		return res;
	}

	unsigned bit_tree(uint16_t *probs, int num_bits)
	{
		unsigned m = 1;
		for (int i = 0; i < num_bits; i++)
			m = (m << 1) | bit(&probs[m]);
		return m - (1u << num_bits);
	}

	unsigned bit_tree_reverse(uint16_t *probs, int num_bits)
	{
		unsigned m = 1;
		unsigned sym = 0;
		for (int i = 0; i < num_bits; i++) {
			unsigned b = bit(&probs[m]);
			m = (m << 1) | b;
			sym |= b << i;
		}
		return sym;
	}

	unsigned len(uint16_t *p, unsigned pos_state)
	{
		if (!bit(&p[LEN_CHOICE]))
			return bit_tree(&p[LEN_LOW + (pos_state << 3)], 3);
		if (!bit(&p[LEN_CHOICE_2]))
			return 8 + bit_tree(&p[LEN_MID + (pos_state << 3)], 3);
		return 16 + bit_tree(&p[LEN_HIGH], 8);
	}
};

// The output window: the caller's buffer, or a dictionary buffer handed to
// flush whenever it fills.
struct writer {
	unsigned char *buffer;
	uint32_t header_dict_size;
	unsigned long buffer_pos;
	unsigned long bufsize;
	uint64_t global_pos;
	decompress_flush_fn flush;
	bool failed;

	uint64_t total() const
	{
		return global_pos + buffer_pos;
	}

	unsigned char peek(uint32_t dist) const
	{
		// dist + 1 bytes back; the callers check it is in range.
		unsigned long back = static_cast<unsigned long>(dist) + 1;
		if (!flush)
			return buffer[buffer_pos - back];
		unsigned long pos = buffer_pos >= back ? buffer_pos - back : buffer_pos + bufsize - back;
		return buffer[pos];
	}

	void put(unsigned char b)
	{
		buffer[buffer_pos++] = b;
		if (flush && buffer_pos == bufsize) {
			if (flush(buffer, bufsize) != static_cast<long>(bufsize))
				failed = true;
			buffer_pos = 0;
			global_pos += bufsize;
		}
	}
};

// The stream's properties, from its 13-byte header.
struct lzma_header {
	unsigned lc, lp, pb;  // literal context, literal position and position bits
	uint32_t dict_size;
	uint64_t dst_size;
};

bool read_header(rc &rc, lzma_header *h, decompress_error_fn error)
{
	unsigned char header[13];
	for (unsigned char &b : header)
		b = rc.next_byte();
	if (rc.eof)
		return false;
	if (header[0] >= 9 * 5 * 5) {
		error("bad header");
		return false;
	}
	h->lc = header[0] % 9;
	h->lp = (header[0] / 9) % 5;
	h->pb = header[0] / 45;
	h->dict_size = static_cast<uint32_t>(header[1]) | (static_cast<uint32_t>(header[2]) << 8) |
		       (static_cast<uint32_t>(header[3]) << 16) | (static_cast<uint32_t>(header[4]) << 24);
	if (h->dict_size == 0)
		h->dict_size = 1;
	h->dst_size = 0;
	for (int i = 12; i >= 5; i--)
		h->dst_size = (h->dst_size << 8) | header[i];
	return true;
}

// The decoder proper: the probability model, the state machine and the
// last four distances.
struct lzma_decoder {
	rc &in; // the range decoder
	writer &wr;
	uint16_t *p;
	const lzma_header &h;
	decompress_error_fn error;
	uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
	int state = 0;
	unsigned prev_byte = 0;

	enum class step { go_on, end_marker, corrupt };

	bool corrupt()
	{
		error("LZMA data is corrupt");
		return false;
	}

	// A literal, coded against the byte at rep0 after a match.
	bool literal()
	{
		const unsigned total = static_cast<unsigned>(wr.total());
		uint16_t *prob = &p[LITERAL + 0x300 * (((total & ((1u << h.lp) - 1)) << h.lc) +
						    (prev_byte >> (8 - h.lc)))];
		unsigned symbol = 1;
		if (state >= 7) {
			if (rep0 >= wr.total())
				return corrupt();
			unsigned match_byte = wr.peek(rep0);
			do {
				unsigned match_bit = (match_byte >> 7) & 1;
				match_byte <<= 1;
				unsigned b = in.bit(&prob[((1 + match_bit) << 8) + symbol]);
				symbol = (symbol << 1) | b;
				if (match_bit != b)
					break;
			} while (symbol < 0x100);
		}
		while (symbol < 0x100)
			symbol = (symbol << 1) | in.bit(&prob[symbol]);
		prev_byte = symbol & 0xff;
		wr.put(static_cast<unsigned char>(prev_byte));
		state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
		return true;
	}

	// A match at one of the last four distances; *len stays 0 for the
	// one-byte match at rep0, which is written here.
	bool rep_match(unsigned pos_state, unsigned *len)
	{
		if (wr.total() == 0)
			return corrupt();
		if (!in.bit(&p[IS_REP_G0 + state])) {
			if (!in.bit(&p[IS_REP_0_LONG + (state << NUM_POS_BITS_MAX) + pos_state])) {
				state = state < 7 ? 9 : 11;
				if (rep0 >= wr.total())
					return corrupt();
				prev_byte = wr.peek(rep0);
				wr.put(static_cast<unsigned char>(prev_byte));
				*len = 0;
				return true;
			}
		} else {
			uint32_t dist;
			if (!in.bit(&p[IS_REP_G1 + state])) {
				dist = rep1;
			} else {
				if (!in.bit(&p[IS_REP_G2 + state])) {
					dist = rep2;
				} else {
					dist = rep3;
					rep3 = rep2;
				}
				rep2 = rep1;
			}
			rep1 = rep0;
			rep0 = dist;
		}
		*len = in.len(&p[REP_LEN_CODER], pos_state) + MATCH_MIN_LEN;
		state = state < 7 ? 8 : 11;
		return true;
	}

	// A match at a new distance, which becomes rep0; the largest
	// distance marks the end of the stream.
	unsigned new_match(unsigned pos_state)
	{
		rep3 = rep2;
		rep2 = rep1;
		rep1 = rep0;
		unsigned len = in.len(&p[LEN_CODER], pos_state);
		state = state < 7 ? 7 : 10;

		unsigned len_state = len < NUM_LEN_TO_POS_STATES - 1 ? len : NUM_LEN_TO_POS_STATES - 1;
		unsigned pos_slot = in.bit_tree(&p[POS_SLOT + (len_state << NUM_POS_SLOT_BITS)], NUM_POS_SLOT_BITS);
		if (pos_slot < START_POS_MODEL_INDEX) {
			rep0 = pos_slot;
		} else {
			int num_direct = static_cast<int>(pos_slot >> 1) - 1;
			uint32_t dist = (2 | (pos_slot & 1)) << num_direct;
			if (pos_slot < END_POS_MODEL_INDEX) {
				dist += in.bit_tree_reverse(&p[SPEC_POS + dist - pos_slot - 1], num_direct);
			} else {
				dist += in.direct_bits(num_direct - NUM_ALIGN_BITS) << NUM_ALIGN_BITS;
				dist += in.bit_tree_reverse(&p[ALIGN], NUM_ALIGN_BITS);
			}
			rep0 = dist;
		}
		return len + MATCH_MIN_LEN;
	}

	step match(unsigned pos_state)
	{
		unsigned len;
		if (in.bit(&p[IS_REP + state])) {
			if (!rep_match(pos_state, &len))
				return step::corrupt;
			if (len == 0)
				return step::go_on;
		} else {
			len = new_match(pos_state);
			if (rep0 == 0xffffffff)
				return step::end_marker;
		}
		if (rep0 >= wr.header_dict_size || rep0 >= wr.total())
			return corrupt(), step::corrupt;

		while (len-- && wr.total() < h.dst_size && !wr.failed) {
			prev_byte = wr.peek(rep0);
			wr.put(static_cast<unsigned char>(prev_byte));
		}
		return step::go_on;
	}

	// Decodes up to the stated size or the end marker; false for
	// corrupt data.
	bool run()
	{
		in.init();
		while (!in.eof && !wr.failed && wr.total() < h.dst_size) {
			unsigned pos_state = static_cast<unsigned>(wr.total()) & ((1u << h.pb) - 1);
			if (!in.bit(&p[IS_MATCH + (state << NUM_POS_BITS_MAX) + pos_state])) {
				if (!literal())
					return false;
				continue;
			}
			const step s = match(pos_state);
			if (s == step::corrupt)
				return false;
			if (s == step::end_marker)
				break;
		}
		return true;
	}
};

} // namespace

extern "C" int unlzma(unsigned char *buf, long in_len, decompress_fill_fn fill,
		      decompress_flush_fn flush, unsigned char *output, long *posp,
		      decompress_error_fn error)
{
	rc rc{};
	writer wr{};
	unsigned char *inbuf = buf;

	if (!buf) {
		inbuf = static_cast<unsigned char *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
		if (!inbuf) {
			error("Could not allocate input buffer");
			return -1;
		}
		in_len = 0;
	}
	ScopeExit free_inbuf([&] {
		if (!buf)
			kfree(inbuf);
	});
	rc.fill = fill ? fill : nofill;
	rc.buffer = rc.ptr = inbuf;
	rc.end = inbuf + in_len;
	rc.error = error;

	lzma_header h;
	if (!read_header(rc, &h, error))
		return -1;

	wr.header_dict_size = h.dict_size;
	wr.flush = flush;
	if (output) {
		wr.buffer = output;
	} else {
		wr.bufsize = h.dict_size;
		if (h.dst_size < wr.bufsize)
			wr.bufsize = h.dst_size ? static_cast<unsigned long>(h.dst_size) : 1;
		wr.buffer = static_cast<unsigned char *>(vmalloc(wr.bufsize));
		if (!wr.buffer)
			return -1;
	}
	ScopeExit free_window([&] {
		if (!output)
			vfree(wr.buffer);
	});

	const unsigned long num_probs = LITERAL + (0x300ul << (h.lc + h.lp));
	uint16_t *p = static_cast<uint16_t *>(vmalloc(num_probs * sizeof(*p)));
	if (!p)
		return -1;
	ScopeExit free_probs([&] { vfree(p); });
	for (unsigned long i = 0; i < num_probs; i++)
		p[i] = BIT_MODEL_TOTAL >> 1;

	lzma_decoder d{rc, wr, p, h, error};
	if (!d.run() || rc.eof || wr.failed)
		return -1;
	if (posp)
		*posp = rc.position();
	if (flush && wr.buffer_pos && flush(wr.buffer, wr.buffer_pos) != static_cast<long>(wr.buffer_pos))
		return -1;
	return 0;
}
