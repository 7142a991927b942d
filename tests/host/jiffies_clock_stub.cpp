// Programs that link the tick counter but not the clock-source registry:
// the jiffies clock source's registration has nowhere to go.
#include <varno/clocksource.h>

extern "C" int clocksource_register(struct clocksource *)
{
	return 0;
}
