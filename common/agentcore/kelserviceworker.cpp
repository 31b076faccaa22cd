/*
 * Defines KelServiceWorker's destructor out of line in this library.
 */
#include "kelserviceworker.h"

namespace KEL {

KelServiceWorker::~KelServiceWorker() = default;

} // namespace KEL
