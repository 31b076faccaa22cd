/*
 * Registers the patch list types for queued signal delivery.
 */
#include "ospatchdata.h"

namespace FENN {

void registerPatchDataTypes()
{
    qRegisterMetaType<OSPatchDataList>("OSPatchDataList");
    qRegisterMetaType<AppDataList>("AppDataList");
}

} // namespace FENN
