// The text search framework with a simple algorithm registered by the
// test: registration rules, on-demand loading by name, module references,
// and searches over a linear buffer and over blocks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "libextra_kernel.h"

struct module {
	int refs;
	bool going;
};

namespace {

module naive_module;
std::string requested;
struct ts_ops naive_ops;
bool register_on_request;

struct naive_priv {
	unsigned int len;
	u8 pattern[];
};

naive_priv *P(ts_config *conf)
{
	return static_cast<naive_priv *>(ts_config_priv(conf));
}

ts_config *naive_init(const void *pattern, unsigned int len, gfp_t, int)
{
	if (len > 64)
		return ERR_PTR<ts_config>(-EINVAL);
	auto *conf = static_cast<ts_config *>(std::calloc(1, sizeof(ts_config) + sizeof(naive_priv) + len));
	P(conf)->len = len;
	std::memcpy(P(conf)->pattern, pattern, len);
	return conf;
}

// Matches inside one block at a time.
unsigned int naive_find(ts_config *conf, ts_state *state)
{
	unsigned int consumed = state->offset;
	const u8 *text;
	unsigned int n;
	while ((n = conf->get_next_block(consumed, &text, conf, state)) != 0) {
		for (unsigned int i = 0; i + P(conf)->len <= n; i++) {
			if (!std::memcmp(text + i, P(conf)->pattern, P(conf)->len)) {
				state->offset = consumed + i + 1;
				return consumed + i;
			}
		}
		consumed += n;
	}
	return UINT_MAX;
}

void *naive_get_pattern(ts_config *conf) { return P(conf)->pattern; }
unsigned int naive_get_pattern_len(ts_config *conf) { return P(conf)->len; }

void reset_naive()
{
	naive_ops = {};
	naive_ops.name = "naive";
	naive_ops.init = naive_init;
	naive_ops.find = naive_find;
	naive_ops.get_pattern = naive_get_pattern;
	naive_ops.get_pattern_len = naive_get_pattern_len;
	naive_ops.owner = &naive_module;
}

} // namespace

extern "C" {
bool try_module_get(struct module *m)
{
	if (m->going)
		return false;
	m->refs++;
	return true;
}
void module_put(struct module *m)
{
	m->refs--;
}
int __request_module(bool, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requested = buf;
	if (register_on_request)
		textsearch_register(&naive_ops);
	return 0;
}
}

TEST(TextSearch, RegistrationRules)
{
	reset_naive();
	ASSERT_EQ(textsearch_register(&naive_ops), 0);
	struct ts_ops twin = naive_ops;
	EXPECT_EQ(textsearch_register(&twin), -EEXIST);
	struct ts_ops partial = naive_ops;
	partial.name = "partial";
	partial.get_pattern_len = nullptr;
	EXPECT_EQ(textsearch_register(&partial), -EINVAL);
	EXPECT_EQ(textsearch_unregister(&twin), -ENOENT);
	EXPECT_EQ(textsearch_unregister(&naive_ops), 0);
	EXPECT_EQ(textsearch_unregister(&naive_ops), -ENOENT);
}

TEST(TextSearch, PrepareLoadsOnDemandAndPinsTheModule)
{
	reset_naive();
	requested.clear();
	register_on_request = false;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_TRUE(requested.empty());
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "ab", 2, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	EXPECT_EQ(requested, "ts_naive");

	register_on_request = true;
	ts_config *conf = textsearch_prepare("naive", "ab", 2, GFP_KERNEL, TS_AUTOLOAD);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(naive_module.refs, 1);
	EXPECT_EQ(conf->ops, &naive_ops);
	textsearch_destroy(conf);
	EXPECT_EQ(naive_module.refs, 0);

	// A zero-length pattern, an init error, a module on its way out.
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "", 0, GFP_KERNEL, 0)), -EINVAL);
	std::string big(65, 'x');
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", big.data(), 65, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(naive_module.refs, 0);
	naive_module.going = true;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	naive_module.going = false;
	register_on_request = false;
	EXPECT_EQ(textsearch_unregister(&naive_ops), 0);
}

namespace {
// Three blocks: "hello ", "wor", "ld, world".
unsigned int three_blocks(unsigned int consumed, const u8 **dst, ts_config *, ts_state *)
{
	static const char *blocks[] = {"hello ", "wor", "ld, world"};
	unsigned int start = 0;
	for (const char *b : blocks) {
		unsigned int len = std::strlen(b);
		if (consumed < start + len) {
			*dst = reinterpret_cast<const u8 *>(b) + (consumed - start);
			return start + len - consumed;
		}
		start += len;
	}
	return 0;
}
} // namespace

TEST(TextSearch, LinearAndBlockSearches)
{
	reset_naive();
	ASSERT_EQ(textsearch_register(&naive_ops), 0);
	ts_config *conf = textsearch_prepare("naive", "world", 5, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	ts_state state;
	const char text[] = "a world, a world";
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, sizeof(text) - 1), 2u);
	EXPECT_EQ(textsearch_next(conf, &state), 11u);
	EXPECT_EQ(textsearch_next(conf, &state), UINT_MAX);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, "no match here", 13), UINT_MAX);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, "worl", 4), UINT_MAX);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 0), UINT_MAX);

	conf->get_next_block = three_blocks;
	EXPECT_EQ(textsearch_find(conf, &state), 13u);
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_unregister(&naive_ops), 0);
}
