// Boost.JSON compiled into the program instead of linked from its shared
// library. Parsed trees move between threads and share a reference-counted
// arena (see parseTransient); built from source, the library's atomics are
// instrumented like ours, so the thread sanitizer sees their ordering
// instead of reporting the hand-over as a race.
#include <boost/json/src.hpp>
