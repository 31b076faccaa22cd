/*
 * Gives MOperation its only out-of-line member, a constructor that hands the parent to
 * QDjangoModel.
 */
#include "moperation.h"

namespace KEL {

MOperation::MOperation(QObject *parent) : QDjangoModel(parent) {}

} // namespace KEL
