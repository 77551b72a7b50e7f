// Writes the calling thread's stack to the process log (topic general, INFO, function name
// "DumpStack"): at most eleven frames, names demangled where possible. For the places where an
// unexpected state needs its caller in the log.
#pragma once

void DumpStack();
