// SPDX-License-Identifier: MIT
#pragma once

// Marks the definitions of the exported C functions; everything else is
// hidden by the compiler's default visibility and the version script.
#define MORV_EXPORT extern "C" __attribute__((visibility("default")))
