// Writes the calling thread's stack to the process log (topic general, INFO): at most eleven
// frames, names demangled where possible. Used where a database failure needs its caller.
#pragma once

namespace kv {

void DumpStack();

}  // namespace kv
