/*
 * Defines the single shared counter, constant-initialised to 0 before dynamic initialisers run.
 */
#include "status/progress.h"

std::atomic<int32_t> progress{0};
