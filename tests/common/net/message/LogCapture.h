// The shared test log capture.
#pragma once

#include "tests/support/LogCapture.h"
