// SPDX-License-Identifier: MIT
// Compiled with nothing before it: the header must include what it uses.
#include "morv_lib_utility.h"

static_assert(sizeof(subcmd_entry) == 5 * sizeof(void *));
