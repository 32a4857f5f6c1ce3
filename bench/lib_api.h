// The library loaded at run time, so that the benchmark can time the load
// itself and choose whether a server is already running when it happens.
#ifndef KOB_BENCH_LIB_API_H
#define KOB_BENCH_LIB_API_H

#include <windows.h>
#include <stdint.h>

struct lib_api {
    HMODULE module;
    int32_t(__stdcall *InitializeKOB)(int32_t, int32_t);
    int32_t(__stdcall *Q4GetPosition)(int32_t, int32_t *);
    int32_t(__stdcall *NQ7GetAllPositions)(int32_t, int32_t *, int32_t *, int32_t *, int32_t *);
    int32_t(__stdcall *GetAllDeviceInfo)(int32_t, int32_t *, int32_t *, int32_t *, int32_t *,
                                         int32_t *, int32_t *, int32_t *, int32_t *);
    int32_t(__stdcall *Mcommand)(const unsigned char *, int32_t, unsigned char *, int32_t);
    int32_t(__stdcall *GetLastErrorText)(char *);
};

template <class F> static inline bool lib_bind(HMODULE m, const char *name, F *to)
{
    *to = (F)(void *)GetProcAddress(m, name);
    return *to != nullptr;
}

// Loads the library from path and binds the calls the benchmark uses.
static inline bool lib_load(const char *path, lib_api *api)
{
    api->module = LoadLibraryA(path);
    if (!api->module)
        return false;
    HMODULE m = api->module;
    return lib_bind(m, "InitializeKOB", &api->InitializeKOB) &&
           lib_bind(m, "Q4GetPosition", &api->Q4GetPosition) &&
           lib_bind(m, "NQ7GetAllPositions", &api->NQ7GetAllPositions) &&
           lib_bind(m, "GetAllDeviceInfo", &api->GetAllDeviceInfo) &&
           lib_bind(m, "Mcommand", &api->Mcommand) &&
           lib_bind(m, "GetLastErrorText", &api->GetLastErrorText);
}

static inline void lib_unload(lib_api *api)
{
    if (api->module)
        FreeLibrary(api->module);
    api->module = nullptr;
}

#endif
