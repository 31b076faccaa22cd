/*
 * Abstract base of inventory scanners, started by a scan type.
 */
#pragma once

#include <QObject>

namespace FENN {

class FennInventoryScanInterface : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void startScan(int scanType) = 0;
};

} // namespace FENN
