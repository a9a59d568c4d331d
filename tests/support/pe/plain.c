/* A DLL without imports: two functions, a data item holding an absolute pointer (so the image
   has HIGHLOW relocations) and a zero-filled section with no file data. */
static const char text[] = "hello from a mapped image";
__declspec(dllexport) const char* message = text;
static volatile char scratch[0x27000];

__declspec(dllexport) int add(int a, int b)
{
    return a + b;
}

__declspec(dllexport) const char* greeting(void)
{
    scratch[0] = 1;
    return message;
}

int __stdcall DllMain(void* module, unsigned reason, void* reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}
