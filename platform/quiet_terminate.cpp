// The program's terminate handler in MinGW builds. libstdc++'s default one
// names the uncaught exception on standard error, which a GUI-subsystem
// program does not have, through a demangler and mingw's printf, together
// about a third of the program. This definition, linked into the program
// itself ahead of the library, takes its place: the process ends as before,
// through abort(), with the same exit code. Test programs keep the default.
#include <cstdlib>

namespace __gnu_cxx {

// Ends the process at once; called by std::terminate.
void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
