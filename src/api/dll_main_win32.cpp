// The entry point of NUVRA.dll: the loader runs the library's load step at
// process attach and its unload step at process detach.
#include <windows.h>

#include "api/registry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    static_cast<void>(instance);
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // A FALSE answer makes the load fail: without the registry's
            // semaphore no export could work.
            return nuvra::LibraryAttach() ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            // At the process's end (reserved set) its other threads are
            // already gone, killed wherever they were, perhaps inside a call
            // that marked a handle busy: nothing may be waited for or freed
            // then, and the system closes every handle and semaphore anyway.
            // A FreeLibrary unloads as the library's unload does everywhere.
            if (reserved == nullptr) nuvra::LibraryDetach();
            return TRUE;
        default:  // thread attach and detach
            return TRUE;
    }
}
