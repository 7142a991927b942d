// The dummy console: keeps the virtual terminals working with nothing to
// show them on. It draws nothing and keeps nothing; the consoles' own
// screen buffers keep the text for a driver that takes over later.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/vt_kern.h>

inline constexpr unsigned int DUMMY_COLUMNS = 80;
inline constexpr unsigned int DUMMY_ROWS = 25;

static const char *dummycon_startup(void)
{
	return "dummy device";
}

static void dummycon_init(struct vc_data *vc, int init)
{
	vc->vc_can_do_color = 1;
	if (init) {
		vc->vc_cols = DUMMY_COLUMNS;
		vc->vc_rows = DUMMY_ROWS;
	} else {
		vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
	}
}

// Every drawing slot shares one shape-agnostic no-op, typed per slot.
template <typename Result, typename... Args>
static Result dummycon_dummy(Args...)
{
	if constexpr (!__is_same(Result, void))
		return 0;
}

extern "C" constinit const struct consw dummy_con = {
	.owner = nullptr,
	.con_startup = dummycon_startup,
	.con_init = dummycon_init,
	.con_deinit = dummycon_dummy<void, struct vc_data *>,
	.con_clear = dummycon_dummy<void, struct vc_data *, int, int, int, int>,
	.con_putc = dummycon_dummy<void, struct vc_data *, int, int, int>,
	.con_putcs = dummycon_dummy<void, struct vc_data *, const unsigned short *, int, int, int>,
	.con_cursor = dummycon_dummy<void, struct vc_data *, int>,
	.con_scroll = dummycon_dummy<int, struct vc_data *, int, int, int, int>,
	.con_bmove = dummycon_dummy<void, struct vc_data *, int, int, int, int, int, int>,
	.con_switch = dummycon_dummy<int, struct vc_data *>,
	.con_blank = dummycon_dummy<int, struct vc_data *, int, int>,
	.con_font_set = dummycon_dummy<int, struct vc_data *, struct console_font *, unsigned>,
	.con_font_get = dummycon_dummy<int, struct vc_data *, struct console_font *>,
	.con_font_default = dummycon_dummy<int, struct vc_data *, struct console_font *, char *>,
	.con_font_copy = dummycon_dummy<int, struct vc_data *, int>,
	.con_resize = nullptr,
	.con_set_palette = dummycon_dummy<void, struct vc_data *, const unsigned char *>,
	.con_scrolldelta = dummycon_dummy<int, struct vc_data *, int>,
};
EXPORT_SYMBOL_GPL(dummy_con);
