#pragma once

// Every line the test module's own logger writes, for tests that look for
// the lines of the code under test.

#include "logger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <memory>

class CapturedLog : public LogDestination
{
public:
    static std::shared_ptr<CapturedLog> install()
    {
        static std::shared_ptr<CapturedLog> log = [] {
            auto created = std::make_shared<CapturedLog>();
            Logger::instance().setLevel(Logger::Trace);
            Logger::instance().addDestination(created);
            return created;
        }();
        return log;
    }
    void write(const QString &line, int) override
    {
        QMutexLocker locker(&m_mutex);
        m_lines << line;
    }
    QStringList lines()
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    QStringList matching(const QString &text, Qt::CaseSensitivity cs = Qt::CaseSensitive)
    {
        return lines().filter(text, cs);
    }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_lines.clear();
    }
    // The lines holding text, taken out of the log.
    QStringList take(const QString &text, Qt::CaseSensitivity cs = Qt::CaseSensitive)
    {
        QMutexLocker locker(&m_mutex);
        const QStringList found = m_lines.filter(text, cs);
        m_lines.clear();
        return found;
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};
