// Entry point of QuorvexDLL.dll. All of the library's storage is static and
// starts out zero, so there is nothing to set up or tear down: every reason
// (process and thread attach and detach) reports success.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
