/* A DLL whose entry function refuses to attach. */
__declspec(dllimport) void note(unsigned reason);

int __stdcall DllMain(void* module, unsigned reason, void* reserved)
{
    (void)module;
    (void)reserved;
    note(reason);
    return 0;
}
