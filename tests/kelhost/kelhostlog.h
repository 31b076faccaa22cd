#pragma once

// What the package manager library wrote into its log since a mark was
// taken; each test program gives the library a file of its own.

#include "kellogging.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QString>

class KelHostLog
{
public:
    static void setup(const char *testName)
    {
        KEL::setupLogging(QStringLiteral("kellogs"), QLatin1String(testName) + QStringLiteral("_kelhost.log"));
    }

    KelHostLog() : m_mark(QFileInfo(KEL::logFilePath()).size()) {}

    QString text() const
    {
        QFile current(KEL::logFilePath());
        current.open(QIODevice::ReadOnly);
        const QByteArray now = current.readAll();
        if (now.size() >= m_mark)
            return QString::fromUtf8(now.mid(int(m_mark)));
        QFile previous(KEL::logFilePath() + QStringLiteral(".1"));
        previous.open(QIODevice::ReadOnly);
        return QString::fromUtf8(previous.readAll().mid(int(m_mark)) + now);
    }

    QStringList lines() const
    {
        QStringList all = text().split(QLatin1Char('\n'));
        all.removeAll(QString());
        return all;
    }

private:
    qint64 m_mark;
};
