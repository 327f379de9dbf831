/*
 * Supplies the result codes, scalar names and leading function pointers that a plug-in interface
 * table shares between C and C++.
 */
#pragma once
// The COM-style calling convention of plug-in interfaces.
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0x00000000)
// The top bit is set, so failure codes are negative as a signed HRESULT while S_OK is zero.
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_POINTER ((HRESULT)0x80000005)

// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                                 \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, \
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// Goes at the start of an interface struct, since callers rely on these slots' order. The last
// member has no semicolon; the user of the macro adds it.
#define IUNKNOWN_C_GUTS                                          \
  void* _reserved;                                               \
  HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv); \
  ULONG (*AddRef)(void* thisPointer);                            \
  ULONG (*Release)(void* thisPointer)

#ifdef __cplusplus
}
#endif
