/*
 * Gives the patch workers' base class its defaulted out-of-line destructor.
 */
#include "patchserviceworker.h"

namespace FENN {

PatchServiceWorker::~PatchServiceWorker() = default;

} // namespace FENN
