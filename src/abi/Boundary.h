// Boundary.h - the calling convention of every function that crosses to or from the
// core, and the compile-time checks of the records' 32-bit layout.
#pragma once

#include <cstddef>

// The core calls and is called with cdecl; on other targets the default is the same.
#if defined(_WIN32)
#define VARN_CDECL __cdecl
#else
#define VARN_CDECL
#endif

/// Checks a record's 32-bit size; `pointers` is the number of pointer-wide fields.
/// On a 32-bit build the check is the byte-for-byte layout the core expects; wider builds
/// scale it by the pointer fields.
#define VARN_BOUNDARY_SIZE(Type, i386Size, pointers) \
  static_assert(sizeof(Type) == (i386Size) + (pointers) * (sizeof(void*) - 4), #Type " layout")
/// Checks a field's 32-bit offset; `pointersBefore` counts pointer fields before it.
#define VARN_BOUNDARY_OFFSET(Type, field, i386Offset, pointersBefore)                             \
  static_assert(offsetof(Type, field) == (i386Offset) + (pointersBefore) * (sizeof(void*) - 4), \
                #Type "." #field " offset")
