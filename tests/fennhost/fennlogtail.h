#pragma once

// Reads what the patch manager library wrote to "fennlogs/FennHost.log"
// beside the test program (logtail.h). Constructing a FennManager sets that
// log up.

#include "logtail.h"

#include <QCoreApplication>
#include <QDir>

class FennLogTail : public LogTail
{
public:
    FennLogTail() : LogTail(path()) {}

    static QString path()
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("fennlogs/FennHost.log"));
    }
};
