// Asynchronous function calls. Present form: none can be scheduled yet, so
// none is ever outstanding.
extern "C" void async_synchronize_full(void)
{
}
