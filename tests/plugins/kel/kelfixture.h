#pragma once

// Shared by the package plug-in tests: a registry root of the test's own,
// the log lines of the module under test, environment switches.

#include "capturedlog.h"
#include "logger.h"
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>

class EnvGuard
{
public:
    EnvGuard(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)),
        m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// A registry root that other accounts may read (impersonated reads of a
// user's hive), set as AGENT_REGISTRY_ROOT for the life of the object.
class TestRegistry
{
public:
    explicit TestRegistry(const QByteArray &bitness = "64")
        : m_env("AGENT_REGISTRY_ROOT", QFile::encodeName(m_dir.path()))
    {
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        setBitness(bitness);
    }
    QString path() const { return m_dir.path(); }
    void setBitness(const QByteArray &bitness)
    {
        QFile file(QDir(m_dir.path()).filePath(QStringLiteral("bitness")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bitness);
        file.close();
        Platform::Registry::reset();
    }
    QString write(const QString &name, const QByteArray &text) const
    {
        const QString file = QDir(m_dir.path()).filePath(name);
        QFile out(file);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(text);
        return file;
    }

private:
    QTemporaryDir m_dir;
    EnvGuard m_env;
};
