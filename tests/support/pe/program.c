/* An executable image, not a DLL: mapped without an entry call. */
static int value = 7;
__declspec(dllexport) int* const pointer = &value;

int start(void)
{
    return *pointer;
}
