/* Imports add by name and greeting by ordinal from plain.dll, and note from host.dll, which its
   entry function calls with every reason. */
__declspec(dllimport) int add(int a, int b);
__declspec(dllimport) const char* greeting(void);
__declspec(dllimport) void note(unsigned reason);

__declspec(dllexport) int sum3(int a, int b, int c)
{
    return add(add(a, b), c);
}

__declspec(dllexport) const char* relayedGreeting(void)
{
    return greeting();
}

int __stdcall DllMain(void* module, unsigned reason, void* reserved)
{
    (void)module;
    (void)reserved;
    note(reason);
    return 1;
}
