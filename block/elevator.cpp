// I/O schedulers. Present form: no module can be loaded yet, so the
// default scheduler's module is not asked for.
extern "C" void load_default_elevator_module(void)
{
}
