// The test policy writer (tests/user/sevarno_policy.h) read back with the
// kernel's image rules: the fixed header through the reader's own checks,
// the symbol sections' counts, records and names in file order, the
// writer's overflow report, and the writer's class table against the
// kernel's. Also the image rules themselves: the cursor, the header
// faults, the compatibility table, the keyed-rule hashes and the
// constraint depth rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../security/sevarno/include/classmap.h"
#include "../../security/sevarno/ss/policydb_rules.h"
#include "../user/sevarno_policy.h"

namespace {

using namespace policydb_rules;

const char *const proc_perms[] = {"fork", "transition", nullptr};
const char *const common_perms[] = {"read", "write", nullptr};
const char *const file_perms[] = {"entrypoint", nullptr};
const svp_common commons[] = {{"file", common_perms}, {}};
const svp_class classes[] = {{"process", nullptr, proc_perms}, {"file", "file", file_perms}, {}};
const char *const aliases[] = {"k_alias_t", nullptr};
const svp_type types[] = {{"kernel_t", aliases}, {"file_t"}, {}};
const char *const role_types[] = {"kernel_t", nullptr};
const svp_role roles[] = {{"system_r", role_types}, {}};
const char *const user_roles[] = {"system_r", nullptr};
const svp_user users[] = {{"system_u", user_roles}, {}};
const svp_bool bools[] = {{"b", 1}, {}};
const svp_rule rules[] = {{SVP_ALLOW, "kernel_t", "file_t", "file", nullptr}, {}};
const svp_isid isids[] = {{1, "system_u:system_r:kernel_t"}, {}};

svp_policy small_policy()
{
	svp_policy p = {};
	p.commons = commons;
	p.classes = classes;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.bools = bools;
	p.rules = rules;
	p.isids = isids;
	return p;
}

std::vector<char> write(const svp_policy &p)
{
	std::vector<char> buf(65536);
	svp_result r = svp_write(&p, buf.data(), buf.size());
	EXPECT_EQ(r.status, SVP_OK) << (r.error ? r.error : "");
	buf.resize(r.status == SVP_OK ? r.len : 0);
	return buf;
}

// A reading cursor over an image, failing the test on truncation.
struct reader {
	struct policy_file fp;
	explicit reader(std::vector<char> &img) : fp{img.data(), img.size()} {}
	u32 u32v()
	{
		u32 v = 0;
		EXPECT_EQ(read_u32(&fp, &v), 0);
		return v;
	}
	std::string name(u32 len)
	{
		std::string s(len, '\0');
		EXPECT_EQ(next_entry(s.data(), &fp, len), 0);
		return s;
	}
	// A bitmap: its set bits.
	std::vector<u32> bitmap()
	{
		std::vector<u32> bits;
		EXPECT_EQ(u32v(), 64u);
		u32 high = u32v(), count = u32v();
		EXPECT_EQ(high % 64, 0u);
		for (u32 i = 0; i < count; i++) {
			u32 start = u32v();
			u64 lo = u32v(), hi = u32v();
			u64 map = lo | hi << 32;
			EXPECT_NE(map, 0u);
			EXPECT_LT(start, high);
			for (u32 b = 0; b < 64; b++)
				if (map >> b & 1)
					bits.push_back(start + b);
		}
		return bits;
	}
};

TEST(sevarno_policy_writer, header_passes_the_readers_checks)
{
	std::vector<char> img = write(small_policy());
	ASSERT_GE(img.size(), 32u);
	struct policy_file fp = {img.data(), img.size()};
	policy_header h{};
	ASSERT_EQ(read_header_magic(&fp, &h), header_fault::none);
	char str[POLICYDB_STRING_LEN + 1];
	ASSERT_EQ(read_header_string(&fp, str), header_fault::none);
	EXPECT_STREQ(str, "SE Varno");
	ASSERT_EQ(read_header_version(&fp, &h), header_fault::none);
	EXPECT_EQ(h.version, POLICYDB_VERSION_MAX);
	const policydb_compat_info *info = nullptr;
	EXPECT_EQ(check_header_sizes(h, &info), header_fault::none);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->sym_num, 8u);
}

TEST(sevarno_policy_writer, every_version_has_its_section_counts)
{
	for (u32 v = POLICYDB_VERSION_MIN; v <= POLICYDB_VERSION_MAX; v++) {
		SCOPED_TRACE(v);
		svp_policy p = small_policy();
		p.version = v;
		std::vector<char> img = write(p);
		struct policy_file fp = {img.data(), img.size()};
		policy_header h{};
		char str[POLICYDB_STRING_LEN + 1];
		ASSERT_EQ(read_header_magic(&fp, &h), header_fault::none);
		ASSERT_EQ(read_header_string(&fp, str), header_fault::none);
		ASSERT_EQ(read_header_version(&fp, &h), header_fault::none);
		const policydb_compat_info *info = nullptr;
		EXPECT_EQ(check_header_sizes(h, &info), header_fault::none);
	}
}

TEST(sevarno_policy_writer, symbol_sections_in_file_order)
{
	std::vector<char> img = write(small_policy());
	reader r(img);
	r.fp.data += 32;
	r.fp.len -= 32;
	EXPECT_TRUE(r.bitmap().empty()); // policy capabilities
	EXPECT_TRUE(r.bitmap().empty()); // permissive types

	// Commons: one, with two permissions valued 1 and 2.
	EXPECT_EQ(r.u32v(), 1u);
	EXPECT_EQ(r.u32v(), 1u);
	u32 len = r.u32v();
	EXPECT_EQ(r.u32v(), 1u);
	EXPECT_EQ(r.u32v(), 2u);
	EXPECT_EQ(r.u32v(), 2u);
	EXPECT_EQ(r.name(len), "file");
	for (u32 v = 1; v <= 2; v++) {
		len = r.u32v();
		EXPECT_EQ(r.u32v(), v);
		EXPECT_EQ(r.name(len), common_perms[v - 1]);
	}

	// Classes: "file" extends its common: nprim 3, one own permission
	// valued 3.
	EXPECT_EQ(r.u32v(), 2u);
	EXPECT_EQ(r.u32v(), 2u);
	for (u32 c = 1; c <= 2; c++) {
		len = r.u32v();
		u32 len2 = r.u32v();
		EXPECT_EQ(r.u32v(), c);
		u32 nprim = r.u32v(), nel = r.u32v();
		EXPECT_EQ(r.u32v(), 0u); // constraints
		std::string name = r.name(len);
		EXPECT_EQ(name, classes[c - 1].name);
		if (len2) {
			EXPECT_EQ(r.name(len2), "file");
		}
		EXPECT_EQ(nprim, c == 1 ? 2u : 3u);
		for (u32 i = 0; i < nel; i++) {
			u32 plen = r.u32v();
			u32 value = r.u32v();
			EXPECT_EQ(value, (c == 1 ? 1u : 3u) + i);
			r.name(plen);
		}
		EXPECT_EQ(r.u32v(), 0u); // validate-transition constraints
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(r.u32v(), 0u); // defaults
	}

	// Roles: object_r is value 1, then system_r with kernel_t (bit 0).
	EXPECT_EQ(r.u32v(), 2u);
	EXPECT_EQ(r.u32v(), 2u);
	for (u32 v = 1; v <= 2; v++) {
		len = r.u32v();
		EXPECT_EQ(r.u32v(), v);
		EXPECT_EQ(r.u32v(), 0u); // bounds
		EXPECT_EQ(r.name(len), v == 1 ? "object_r" : "system_r");
		// object_r has empty sets; system_r dominates itself and has
		// kernel_t (bit 0).
		std::vector<u32> d = r.bitmap(), t = r.bitmap();
		EXPECT_EQ(d, v == 1 ? std::vector<u32>{} : std::vector<u32>{1});
		EXPECT_EQ(t, v == 1 ? std::vector<u32>{} : std::vector<u32>{0});
	}

	// Types: two values, three records; the alias is not primary.
	EXPECT_EQ(r.u32v(), 2u);
	EXPECT_EQ(r.u32v(), 3u);
	const char *names[] = {"kernel_t", "k_alias_t", "file_t"};
	const u32 values[] = {1, 1, 2}, props[] = {1, 0, 1};
	for (int i = 0; i < 3; i++) {
		len = r.u32v();
		EXPECT_EQ(r.u32v(), values[i]);
		EXPECT_EQ(r.u32v(), props[i]);
		EXPECT_EQ(r.u32v(), 0u);
		EXPECT_EQ(r.name(len), names[i]);
	}
}

TEST(sevarno_policy_writer, overflow_is_reported_without_writing_past_the_end)
{
	std::vector<char> img = write(small_policy());
	ASSERT_FALSE(img.empty());
	std::vector<char> small(img.size() - 1 + 16, 0x5a);
	svp_policy p = small_policy();
	svp_result r = svp_write(&p, small.data(), img.size() - 1);
	EXPECT_EQ(r.status, SVP_ERR_OVERFLOW);
	EXPECT_EQ(r.len, img.size());
	for (size_t i = img.size() - 1; i < small.size(); i++)
		EXPECT_EQ(small[i], 0x5a);
	EXPECT_EQ(std::memcmp(small.data(), img.data(), img.size() - 1), 0);

	// Sizing with no buffer.
	r = svp_write(&p, nullptr, 0);
	EXPECT_EQ(r.status, SVP_ERR_OVERFLOW);
	EXPECT_EQ(r.len, img.size());
}

TEST(sevarno_policy_writer, unknown_names_are_named)
{
	const svp_rule bad[] = {{SVP_ALLOW, "kernel_t", "nobody_t", "file", nullptr}, {}};
	svp_policy p = small_policy();
	p.rules = bad;
	std::vector<char> buf(65536);
	svp_result r = svp_write(&p, buf.data(), buf.size());
	EXPECT_EQ(r.status, SVP_ERR_NAME);
	EXPECT_STREQ(r.error, "nobody_t");
}

TEST(sevarno_policy_writer, system_classes_match_the_kernel_table)
{
	for (u32 c = 0; c < SVP_NUM_SYSTEM_CLASSES; c++) {
		SCOPED_TRACE(c + 1);
		ASSERT_NE(secclass_map[c].name, nullptr);
		EXPECT_STREQ(svp_system_classes[c].name, secclass_map[c].name);
		u32 i = 0;
		for (; secclass_map[c].perms[i]; i++)
			EXPECT_STREQ(svp_system_classes[c].perms[i], secclass_map[c].perms[i]);
		EXPECT_EQ(svp_system_classes[c].perms[i], nullptr);
	}
	EXPECT_EQ(svp_system_classes[SVP_NUM_SYSTEM_CLASSES].name, nullptr);
	EXPECT_EQ(secclass_map[SVP_NUM_SYSTEM_CLASSES].name, nullptr);
}

TEST(sevarno_policydb_rules, cursor)
{
	char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct policy_file fp = {src, sizeof(src)};
	char out[8];
	EXPECT_EQ(next_entry(out, &fp, 6), 0);
	EXPECT_EQ(fp.len, 2u);
	EXPECT_EQ(next_entry(out, &fp, 3), -EINVAL);
	EXPECT_EQ(fp.len, 2u);

	char dst[6] = {0};
	struct policy_file wp = {dst, 4};
	EXPECT_EQ(put_entry(src, 2, 2, &wp), 0);
	EXPECT_EQ(wp.len, 0u);
	// A write that does not fit spends the cursor and writes nothing.
	EXPECT_EQ(put_entry(src, 1, 1, &wp), -ENOSPC);
	EXPECT_EQ(wp.data, nullptr);
	EXPECT_EQ(dst[4], 0);
	EXPECT_EQ(put_entry(src, 1, 0, &wp), -ENOSPC);
}

TEST(sevarno_policydb_rules, header_faults)
{
	struct Case {
		u32 magic, len;
		const char *str;
		u32 version, config;
		size_t size;
		header_fault expect;
	} cases[] = {
		{POLICYDB_MAGIC, 8, "SE Varno", 29, 0, 32, header_fault::none},
		{POLICYDB_MAGIC, 8, "SE Varno", 29, 0, 7, header_fault::short_magic},
		{0xf97cff8d, 8, "SE Varno", 29, 0, 32, header_fault::bad_magic},
		{POLICYDB_MAGIC, 9, "SE Varno", 29, 0, 32, header_fault::bad_string_len},
		{POLICYDB_MAGIC, 8, "SE Varno", 29, 0, 8, header_fault::short_string},
		{POLICYDB_MAGIC, 8, "SE Varnx", 29, 0, 32, header_fault::bad_string},
		{POLICYDB_MAGIC, 8, "SE Varno", 29, 0, 31, header_fault::short_sizes},
		{POLICYDB_MAGIC, 8, "SE Varno", 14, 0, 32, header_fault::bad_version},
		{POLICYDB_MAGIC, 8, "SE Varno", 30, 0, 32, header_fault::bad_version},
		{POLICYDB_MAGIC, 8, "SE Varno", 18, 1, 32, header_fault::mls_too_old},
		{POLICYDB_MAGIC, 8, "SE Varno", 19, 1, 32, header_fault::none},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		SCOPED_TRACE(c.version);
		unsigned char img[32] = {};
		put_le32(img, c.magic);
		put_le32(img + 4, c.len);
		std::memcpy(img + 8, c.str, 8);
		put_le32(img + 16, c.version);
		put_le32(img + 20, c.config);
		struct policy_file fp = {reinterpret_cast<char *>(img), c.size};
		policy_header h{};
		char str[POLICYDB_STRING_LEN + 1];
		header_fault f = read_header_magic(&fp, &h);
		if (f == header_fault::none)
			f = read_header_string(&fp, str);
		if (f == header_fault::none)
			f = read_header_version(&fp, &h);
		EXPECT_EQ(int(f), int(c.expect));
	}

	policy_header h{};
	h.version = 24;
	h.sym_num = 7;
	h.ocon_num = 7;
	const policydb_compat_info *info = nullptr;
	EXPECT_EQ(check_header_sizes(h, &info), header_fault::bad_sizes);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->sym_num, 8u);
	h.version = 17;
	h.sym_num = 6;
	EXPECT_EQ(check_header_sizes(h, &info), header_fault::none);
	h.version = 31;
	EXPECT_EQ(check_header_sizes(h, &info), header_fault::no_compat);
}

TEST(sevarno_policydb_rules, compatibility_table)
{
	struct Case {
		u32 version, sym, ocon;
	} cases[] = {{15, 5, 6}, {16, 6, 6}, {17, 6, 7}, {18, 6, 7}, {19, 8, 7}, {29, 8, 7}};
	for (const auto &c : cases) {
		const policydb_compat_info *info = policydb_lookup_compat(c.version);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->sym_num, c.sym);
		EXPECT_EQ(info->ocon_num, c.ocon);
	}
	EXPECT_EQ(policydb_lookup_compat(14), nullptr);
}

TEST(sevarno_policydb_rules, keyed_rule_hashes)
{
	// stype ^ ttype ^ tclass = 1 ^ 2 ^ 3 = 0; 'a' (0x61): (0 + 0x610 + 6) * 11.
	EXPECT_EQ(filenametr_hash_value(1, 2, 3, "a", 1024), ((0x610u + 6u) * 11u) & 1023u);
	EXPECT_EQ(filenametr_hash_value(4, 0, 0, "", 1024), 4u);
	EXPECT_EQ(rangetr_hash_value(1, 1, 1, 256), (1u + 8u + 32u) & 255u);
	EXPECT_EQ(rangetr_hash_value(0, 0, 8, 256), 0u);
}

TEST(sevarno_policydb_rules, constraint_depth)
{
	struct Case {
		std::vector<u32> kinds;
		std::vector<u32> attrs;
		bool xtarget;
		int rc;
	} cases[] = {
		{{CEXPR_ATTR}, {1}, false, 0},
		{{CEXPR_ATTR, CEXPR_ATTR}, {1, 4}, false, -EINVAL},        // two values left
		{{CEXPR_ATTR, CEXPR_ATTR, CEXPR_AND}, {1, 4, 0}, false, 0},
		{{CEXPR_NOT}, {0}, false, -EINVAL},
		{{CEXPR_ATTR, CEXPR_NOT}, {1, 0}, false, 0},
		{{CEXPR_ATTR, CEXPR_OR}, {1, 0}, false, -EINVAL},
		{{CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR, CEXPR_AND, CEXPR_AND,
		  CEXPR_AND, CEXPR_AND},
		 {1, 1, 1, 1, 1, 0, 0, 0, 0}, false, 0},                 // five on the stack
		{{CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR, CEXPR_ATTR},
		 {1, 1, 1, 1, 1, 1}, false, -EINVAL},                    // a sixth
		{{CEXPR_NAMES}, {CEXPR_XTARGET | 4}, false, -EINVAL},
		{{CEXPR_NAMES}, {CEXPR_XTARGET | 4}, true, 0},
		{{6}, {0}, false, -EINVAL},
	};
	for (const auto &c : cases) {
		int depth = -1, rc = 0;
		for (size_t i = 0; i < c.kinds.size() && !rc; i++)
			rc = constraint_depth_step(&depth, c.kinds[i], c.attrs[i], c.xtarget);
		if (!rc && depth != 0)
			rc = -EINVAL;
		EXPECT_EQ(rc, c.rc) << c.kinds.size() << " terms";
	}
}

TEST(sevarno_policydb_rules, symbol_value_counts)
{
	struct Case {
		unsigned sym;
		u32 nprim;
		size_t image_len;
		bool ok;
	} cases[] = {
		{SYM_USERS, 0, 0, true},
		{SYM_USERS, 4096, 4096, true},
		{SYM_USERS, 4097, 4096, false},          // more values than image bytes
		{SYM_ROLES, 0xffffffffU, 4096, false},
		{SYM_CATS, 0x20000, 1 << 20, true},
		{SYM_CLASSES, 0xffff, 1 << 20, true},
		{SYM_CLASSES, 0x10000, 1 << 20, false},  // class values are 16 bits
		{SYM_TYPES, 0x10000, 1 << 20, false},    // so are type values
		{SYM_BOOLS, 0x10000, 1 << 20, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(symbol_nprim_ok(c.sym, c.nprim, c.image_len), c.ok)
			<< c.sym << " " << c.nprim << " " << c.image_len;
}

} // namespace
