/*
 * Copies both texts, so the exception outlives the buffers it was built from.
 */
#include "common/toolkit/NamedException.h"

NamedException::NamedException(const char* name, const char* message)
    : name_(name), message_(message ? message : "<unexpected nullptr>") {}
