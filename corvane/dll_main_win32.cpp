// The entry point of Corvane.dll.  A FreeLibrary closes every device still
// open, so that the files and volumes they hold are free for the next opener
// at once.  At the process's end (reserved set) the other threads are gone,
// perhaps inside a call: nothing is waited for, and the system closes the
// handles itself.  A physical format holds the module loaded while it runs
// (WorkerThread), so no detach ever comes while it runs.
#include <windows.h>

#include "corvane_library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    static_cast<void>(instance);
    if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return TRUE;
    try {
        corvane::CorvaneLibrary::Instance().CloseEveryDevice();
    } catch (...) {  // nothing crosses the loader; what is left the system closes
    }
    return TRUE;
}
